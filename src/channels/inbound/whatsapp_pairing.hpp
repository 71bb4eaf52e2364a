// The WhatsApp link's pairing state as the interface reads it: whether the account is paired, the QR
// code to scan while pairing, the last error, and whether a relink is under way, the adapter stopped
// or the device linked.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::channels::inbound {

struct WhatsAppPairingState {
  bool paired = false;
  std::optional<std::string> qr_svg;  // the pairing QR code as SVG text
  std::optional<std::string> error;
  bool relinking = false;
  bool stopped = false;
  bool linked = false;
  friend bool operator==(const WhatsAppPairingState&, const WhatsAppPairingState&) = default;
};

// {"paired", "qr_svg", "error", "relinking", "stopped", "linked"} in this order; absent texts are null.
nlohmann::ordered_json whatsapp_pairing_state_json(const WhatsAppPairingState& state);

// The process-wide pairing state: a copy taken under its lock, and its replacement by the WhatsApp
// link (not part of this build yet, so the state stays unpaired).
WhatsAppPairingState whatsapp_pairing_snapshot();
void set_whatsapp_pairing_state(WhatsAppPairingState state);
// Forgets the current pairing QR code; nothing else changes and no event is sent.
void clear_whatsapp_pairing_qr();

}  // namespace tavrin::channels::inbound
