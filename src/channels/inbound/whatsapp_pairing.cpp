#include "channels/inbound/whatsapp_pairing.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

namespace tavrin::channels::inbound {
namespace {

std::mutex g_pairing_mutex;
WhatsAppPairingState g_pairing;  // guarded by g_pairing_mutex

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json whatsapp_pairing_state_json(const WhatsAppPairingState& state) {
  nlohmann::ordered_json out;
  out["paired"] = state.paired;
  out["qr_svg"] = text_or_null(state.qr_svg);
  out["error"] = text_or_null(state.error);
  out["relinking"] = state.relinking;
  out["stopped"] = state.stopped;
  out["linked"] = state.linked;
  return out;
}

WhatsAppPairingState whatsapp_pairing_snapshot() {
  std::lock_guard lock(g_pairing_mutex);
  return g_pairing;
}

void set_whatsapp_pairing_state(WhatsAppPairingState state) {
  std::lock_guard lock(g_pairing_mutex);
  g_pairing = std::move(state);
}

void clear_whatsapp_pairing_qr() {
  std::optional<std::string> released;  // freed outside the lock
  {
    std::lock_guard lock(g_pairing_mutex);
    released.swap(g_pairing.qr_svg);
  }
}

}  // namespace tavrin::channels::inbound
