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

}  // namespace tavrin::channels::inbound
