#include "channels/inbound/whatsapp_pairing.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::channels::inbound {
namespace {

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

}  // namespace tavrin::channels::inbound
