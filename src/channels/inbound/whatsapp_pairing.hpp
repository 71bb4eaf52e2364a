// The WhatsApp link's pairing state as the interface reads it: whether the account is paired, the QR
// code to scan while pairing, the last error, and whether a relink is under way, the adapter stopped
// or the device linked. Also the sentences for the client's connection events, the pairing QR code
// as SVG, and the back-off wait of the adapter.
//
//   auto pairing = std::make_shared<WhatsAppPairing>();  // one per program, kept with the application
//   pairing->set_qr_svg(render_pairing_qr_svg("2@AbC,xyz,123,1"));
//   nlohmann::ordered_json shown = whatsapp_pairing_state_json(pairing->snapshot());
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/locked_value.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels::inbound {

struct WhatsAppPairingState {
  bool paired = false;
  std::optional<std::string> qr_svg;  // the pairing QR code as SVG text
  std::optional<std::string> error;
  bool relinking = false;
  bool stopped = false;
  bool linked = false;
  bool session_present = false;  // not shown to the interface; the channel status reads it
  friend bool operator==(const WhatsAppPairingState&, const WhatsAppPairingState&) = default;
};

// {"paired", "qr_svg", "error", "relinking", "stopped", "linked"} in this order; absent texts are null.
nlohmann::ordered_json whatsapp_pairing_state_json(const WhatsAppPairingState& state);

enum class WhatsAppRunEnd { stopped, logged_out, exited };
std::string_view whatsapp_run_end_name(WhatsAppRunEnd end);

// How one session run ended.
struct WhatsAppRunOutcome {
  std::optional<std::string> error;
  bool linked = false;    // connected with an account at some point
  bool identity = false;  // the device store still held an own address at the end
  WhatsAppRunEnd end = WhatsAppRunEnd::exited;
  // The sidecar stopped reading its input and was ended for it: the adapter starts a new one.
  bool unresponsive = false;
};

// The pairing state record; every operation holds the lock for its own change only. Writes to
// standard error go through `diagnostics` (standard error and the log file when empty).
class WhatsAppPairing {
 public:
  using Diagnostics = std::function<void(std::string_view line)>;
  explicit WhatsAppPairing(Diagnostics diagnostics = {}) : diagnostics_(std::move(diagnostics)) {}

  WhatsAppPairingState snapshot() const { return state_.get(); }
  void replace(WhatsAppPairingState state) { state_.set(std::move(state)); }

  void reset();
  // `changed` runs (after the lock is released) only when the flag changed.
  void set_session_present(bool present, const std::function<void()>& changed);
  void set_qr_svg(std::optional<std::string> svg);
  void set_unpaired(std::optional<std::string> error);
  void mark_relinking();
  void mark_unlinked();
  void mark_connected();
  void mark_disconnected(std::optional<std::string> error, bool forget_session);
  void begin_connection_attempt();
  void mark_gave_up(const WhatsAppRunOutcome& outcome);

  void diagnostic(std::string_view line) const;

 private:
  Diagnostics diagnostics_;
  LockedValue<WhatsAppPairingState> state_;
};

// A connection or pairing event of the WhatsApp client as the sidecar reports it: its `kind` and the
// members that kind carries.
std::optional<std::string> describe_whatsapp_client_event(const nlohmann::json& event);
// "WhatsApp logged this device out (<reason>)." or "...(<reason>): <details>".
// The user's sentence for the sidecar's "connection failed: <reason>; retrying in N s" line; none for any
// other line.
std::optional<std::string> describe_whatsapp_connection_failure(std::string_view line);
std::string describe_whatsapp_logout(std::string_view reason, const std::vector<std::optional<std::string>>& details);
// "1 minute", "60 minutes", "2 hours".
std::string whatsapp_ban_duration_text(int64_t seconds);

// The QR code text as an SVG image at least 240 pixels wide (level M, 4-module quiet zone); none when
// the text cannot be encoded.
std::optional<std::string> render_pairing_qr_svg(std::string_view text);

enum class SleepEnd { stopped, elapsed };
// Waits for `delay` unless `stop` fires first.
Task<SleepEnd> sleep_unless_stopped(CancelToken stop, std::chrono::steady_clock::duration delay);

}  // namespace tavrin::channels::inbound
