#include "channels/inbound/whatsapp_pairing.hpp"

#include <qrencode.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_optional.hpp"
#include "core/log.hpp"
#include "core/user_error.hpp"

namespace tavrin::channels::inbound {
namespace {

std::string json_text(const nlohmann::json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The ban's length in whole seconds, rounded toward zero, as the sidecar wrote it. A value that is missing,
// not a number or no count of seconds at all (NaN, infinite, beyond the integer range) reads as none given.
int64_t ban_seconds(const nlohmann::json& event) {
  const auto given = event.find("seconds");
  if (given == event.end()) return 0;
  if (given->is_number_integer() && !given->is_number_unsigned()) return given->get<int64_t>();
  if (given->is_number_unsigned()) {
    const auto value = given->get<uint64_t>();
    return value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(value) : 0;
  }
  if (!given->is_number_float()) return 0;
  const double value = std::trunc(given->get<double>());
  // 2^63 is the first double past the range; the lowest is exactly -2^63.
  constexpr double kBound = 9223372036854775808.0;
  if (!std::isfinite(value) || value >= kBound || value < -kBound) return 0;
  return static_cast<int64_t>(value);
}

}  // namespace

nlohmann::ordered_json whatsapp_pairing_state_json(const WhatsAppPairingState& state) {
  nlohmann::ordered_json out;
  out["paired"] = state.paired;
  out["qr_svg"] = value_or_null(state.qr_svg);
  out["error"] = value_or_null(state.error);
  out["relinking"] = state.relinking;
  out["stopped"] = state.stopped;
  out["linked"] = state.linked;
  return out;
}

std::string_view whatsapp_run_end_name(WhatsAppRunEnd end) {
  switch (end) {
    case WhatsAppRunEnd::stopped: return "Stopped";
    case WhatsAppRunEnd::logged_out: return "LoggedOut";
    case WhatsAppRunEnd::exited: return "Exited";
  }
  return "Exited";
}

void WhatsAppPairing::reset() { replace({}); }

void WhatsAppPairing::set_session_present(bool present, const std::function<void()>& changed) {
  const bool differs = state_.with([&](WhatsAppPairingState& state) {
    return std::exchange(state.session_present, present) != present;
  });
  if (differs && changed) changed();
}

void WhatsAppPairing::set_qr_svg(std::optional<std::string> svg) {
  // The old picture goes with `svg`, after the lock.
  state_.with([&](WhatsAppPairingState& state) { state.qr_svg.swap(svg); });
}

void WhatsAppPairing::set_unpaired(std::optional<std::string> error) {
  state_.with([&](WhatsAppPairingState& state) {
    state.paired = false;
    state.error = std::move(error);
  });
}

void WhatsAppPairing::mark_relinking() {
  state_.with([](WhatsAppPairingState& state) { state.relinking = true; });
}

void WhatsAppPairing::mark_unlinked() {
  state_.with([](WhatsAppPairingState& state) {
    state.paired = false;
    state.linked = false;
    state.session_present = false;
  });
}

void WhatsAppPairing::mark_connected() {
  state_.with([](WhatsAppPairingState& state) {
    state.paired = true;
    state.session_present = true;
    state.qr_svg.reset();
    state.error.reset();
    state.relinking = false;
  });
}

void WhatsAppPairing::mark_disconnected(std::optional<std::string> error, bool forget_session) {
  state_.with([&](WhatsAppPairingState& state) {
    state.paired = false;
    if (forget_session) state.session_present = false;
    state.qr_svg.reset();
    if (error) state.error = std::move(error);
  });
}

void WhatsAppPairing::begin_connection_attempt() {
  state_.with([](WhatsAppPairingState& state) {
    state.error.reset();
    state.relinking = false;
    state.stopped = false;
  });
}

void WhatsAppPairing::mark_gave_up(const WhatsAppRunOutcome& outcome) {
  diagnostic(fmt::format("[whatsapp] giving up after {}; not reconnecting until Connect is chosen",
                         whatsapp_run_end_name(outcome.end)));
  state_.with([&](WhatsAppPairingState& state) {
    state.paired = false;
    state.stopped = true;
    state.linked = outcome.identity;
    if (outcome.linked && !state.relinking) state.session_present = true;
    if (outcome.error) {
      state.error = outcome.error;
    } else if (!state.relinking && !state.error) {
      state.error = "WhatsApp disconnected.";
    }
  });
}

void WhatsAppPairing::diagnostic(std::string_view line) const {
  if (diagnostics_) {
    diagnostics_(line);
    return;
  }
  // The log file keeps it too: it is why WhatsApp no longer reconnects.
  say_and_log(LogLevel::warn, line);
}

std::string whatsapp_ban_duration_text(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t n = 0;
  std::string unit;
  // Rounded up without adding first, so that the longest bans cannot overflow.
  if (seconds < 3600) {
    n = std::max<int64_t>(1, seconds / 60 + (seconds % 60 != 0));
    unit = "minute";
  } else {
    n = seconds / 3600 + (seconds % 3600 != 0);
    unit = "hour";
  }
  return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
}

std::optional<std::string> describe_whatsapp_client_event(const nlohmann::json& event) {
  const std::string kind = json_text(event, "kind");
  const std::string reason = json_text(event, "reason");
  const std::string message = json_text(event, "message");
  if (kind == "pairing_rejected") return "WhatsApp rejected pairing: " + reason;
  if (kind == "code_expired") return "The pairing code expired before it was scanned.";
  if (kind == "no_multidevice")
    return "WhatsApp rejected this QR because multi-device linking is unavailable for the account.";
  if (kind == "outdated") return "WhatsApp rejected Tavrin because its client version is outdated.";
  if (kind == "replaced") return "Another client took over this WhatsApp session.";
  if (kind == "temp_ban") {
    std::string duration = whatsapp_ban_duration_text(ban_seconds(event));
    if (reason.empty()) return "WhatsApp temporarily banned this account for " + duration + ".";
    return "WhatsApp temporarily banned this account for " + duration + ": " + reason;
  }
  if (kind == "connect_failure") {
    if (message.empty()) return "WhatsApp rejected the connection (" + reason + ").";
    return "WhatsApp rejected the connection (" + reason + "): " + message;
  }
  if (kind == "stream_closed") return "WhatsApp closed the pairing stream (" + json_text(event, "code") + ").";
  if (kind == "passkey_required")
    return "WhatsApp requires passkey verification for this link, but Tavrin does not yet support a passkey "
           "authenticator on macOS.";
  if (kind == "passkey_failed") return "WhatsApp passkey verification failed: " + json_text(event, "error");
  return std::nullopt;
}

std::optional<std::string> describe_whatsapp_connection_failure(std::string_view line) {
  constexpr std::string_view kLead = "connection failed: ";
  // The sidecar tags its lines as the adapter's own: "[whatsapp] connection failed: …".
  if (constexpr std::string_view kTag = "[whatsapp] "; line.starts_with(kTag)) line.remove_prefix(kTag.size());
  if (!line.starts_with(kLead)) return std::nullopt;
  std::string_view reason = line.substr(kLead.size());
  if (const std::size_t retry = reason.rfind("; retrying"); retry != std::string_view::npos) reason = reason.substr(0, retry);
  std::string sentence = "WhatsApp could not connect";
  const std::optional<std::string> host = failure_host(reason);
  if (const std::optional<std::string> words = network_failure_words(reason)) {
    const std::string subject = host ? *host : std::string("its server");
    sentence += ": " + subject + (words->starts_with("its") ? " could not be reached, " : " ") + *words;
    sentence += ". Check your internet connection; Tavrin keeps trying.";
  } else {
    sentence += ". Tavrin keeps trying; if this goes on, choose Connect again in Settings → Messaging.";
  }
  return sentence;
}

std::string describe_whatsapp_logout(std::string_view reason, const std::vector<std::optional<std::string>>& details) {
  // Every present detail counts, an empty one too: the colon form says the event carried details.
  std::string joined;
  bool any = false;
  for (const auto& detail : details) {
    if (!detail) continue;
    if (any) joined += ' ';
    joined += *detail;
    any = true;
  }
  if (!any) return fmt::format("WhatsApp logged this device out ({}).", reason);
  return fmt::format("WhatsApp logged this device out ({}): {}", reason, joined);
}

std::optional<std::string> render_pairing_qr_svg(std::string_view text) {
  std::string owned(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(owned.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code || owned.size() != std::char_traits<char>::length(owned.c_str())) return std::nullopt;
  const int width = code->width;
  const int full = width + 8;
  const int module = std::max(1, (240 + full - 1) / full);
  const int pixels = full * module;
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} "
      "{0}\" shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/><path "
      "fill=\"#000000\" d=\"",
      pixels);
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      if (code->data[y * width + x] & 1) {
        svg += fmt::format("M{} {}h{}v{}h-{}z", (x + 4) * module, (y + 4) * module, module, module, module);
      }
    }
  }
  svg += "\"/></svg>";
  return svg;
}

Task<SleepEnd> sleep_unless_stopped(CancelToken stop, std::chrono::steady_clock::duration delay) {
  if (stop.cancelled()) co_return SleepEnd::stopped;
  auto sleep = sleep_for(delay);
  Status slept = co_await with_cancel(std::move(sleep), stop);
  co_return slept ? SleepEnd::elapsed : SleepEnd::stopped;
}

}  // namespace tavrin::channels::inbound
