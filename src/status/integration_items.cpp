// The status items of the integrations, the messaging channels, the Time machine audio and voice activity.
#include "status/builders.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/pieces.hpp"
#include "core/text.hpp"
#include "status/builder_support.hpp"
#include "status/redaction.hpp"

namespace tavrin::status {

namespace {

std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

DetailArgs string_detail_args(const nlohmann::json& object) {
  DetailArgs args;
  if (!object.is_object()) return args;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it->is_string()) args[it.key()] = it->get<std::string>();
  }
  return args;
}

// Whether a decimal text that from_chars found out of range lies nearer zero than any float (rather than
// past the largest): its first significant digit, moved by its exponent, stands right of the point.
bool underflows(std::string_view text) {
  std::size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
  long long magnitude = 0;  // the decimal exponent of the first significant digit
  bool significant = false;
  bool point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      point = true;
    } else if (point) {
      if (!significant) --magnitude;
      significant = significant || text[i] != '0';
    } else if (significant || text[i] != '0') {
      if (significant) ++magnitude;
      significant = true;
    }
  }
  long long exponent = 0;
  bool negative = false;
  if (i < text.size()) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // Stopped far past any count of the mantissa's digits, before it could overflow.
    for (; i < text.size() && exponent < 1'000'000'000'000'000; ++i) exponent = 10 * exponent + (text[i] - '0');
  }
  return magnitude + (negative ? -exponent : exponent) < 0;
}

}  // namespace

StatusItem integration_status_item(std::string_view id, std::string_view label, const nlohmann::json& object,
                                   std::string_view section) {
  const std::string status = string_member(object, "status").value_or("disconnected");
  const auto email = string_member(object, "email");
  const auto detail = string_member(object, "detail");
  const auto code = string_member(object, "detail_code");
  std::optional<std::string> error;
  if (auto raw = string_member(object, "error")) error = redact_home_paths(*raw);
  DetailArgs args;
  if (object.is_object()) {
    if (auto it = object.find("detail_args"); it != object.end()) args = string_detail_args(*it);
  }
  if (email) args["email"] = *email;
  std::optional<std::string> message;
  if (email && detail) {
    message = *email + "; " + *detail;
  } else if (email) {
    message = email;
  } else if (detail) {
    message = detail;
  }
  StatusItem item;
  auto live = [&](ItemStatus item_status, std::string_view fallback, std::string_view fallback_code,
                  std::optional<FixAction> fix) {
    StatusItem built = status_item(id, label, item_status, message.value_or(std::string(fallback)),
                                   code ? std::string_view(*code) : fallback_code, std::move(fix), std::nullopt);
    built.error = error;
    return built;
  };
  if (status == "connected") {
    item = live(ItemStatus::ok, "Live verification succeeded.", "integration_live_verified", std::nullopt);
  } else if (status == "error") {
    item = live(ItemStatus::error, "The service rejected the stored credentials.", "integration_auth_rejected",
                FixAction::open_settings(std::string(section)));
  } else if (status == "configured_unverified") {
    item = live(ItemStatus::warning, "Configured, but the live connection could not be verified.", "configured_unverified",
                FixAction::open_settings(std::string(section)));
  } else if (status == "timed_out") {
    item = probe_timeout_item(id, label);
  } else {
    const bool connecting = status == "connecting";
    item = status_item(id, label, ItemStatus::not_applicable,
                       connecting ? "Connection is being set up." : "Not connected.",
                       connecting ? "integration_connecting" : "integration_disconnected", std::nullopt, std::nullopt);
    if (message) item.error = redact_home_paths(*message);
  }
  if (!args.empty()) item.detail_args = std::move(args);
  return item;
}

StatusItem google_service_item(std::string_view name, const nlohmann::json& object) {
  return integration_status_item("google-" + std::string(name), "Google " + capitalize_first(name), object,
                                 "integration");
}

std::vector<StatusItem> channel_status_items(const nlohmann::json& channels) {
  std::vector<StatusItem> items;
  if (!channels.is_object()) return items;
  for (auto it = channels.begin(); it != channels.end(); ++it) {
    items.push_back(integration_status_item("channel-" + it.key(), channel_display_name(it.key()), *it, "channels"));
  }
  return items;
}

StatusItem integrations_item(std::string_view id, std::string_view error, std::string_view section) {
  StatusItem item = status_item(id, id.starts_with("google-") ? "Google integrations" : "Messaging", ItemStatus::error,
                                "Integration status is unavailable.", "integration_source_failed",
                                FixAction::open_settings(std::string(section)), std::nullopt);
  item.error = redact_home_paths(error);
  return item;
}

nlohmann::json integration_probe_timeout_result() {
  const nlohmann::json timed_out = {{"status", "timed_out"}, {"detail_code", "probe_timed_out"}};
  return nlohmann::json{{"gmail", timed_out}, {"calendar", timed_out}, {"drive", timed_out}};
}

StatusItem timeline_audio_item(bool capture_on, const AudioCaptureSnapshot& audio) {
  constexpr std::string_view kId = "timeline-audio";
  constexpr std::string_view kLabel = "Time machine audio capture";
  const FixAction settings = FixAction::open_settings("memory");
  if (!capture_on) {
    return status_item(kId, kLabel, ItemStatus::not_applicable, "Time machine capture is off.", "timeline_off",
                       settings, std::nullopt);
  }
  if (audio.error) {
    StatusItem item = status_item(
        kId, kLabel, ItemStatus::error,
        "Audio capture needs attention. Open Time machine settings to review the capture device.",
        "timeline_audio_error", settings, std::nullopt);
    item.error = redact_home_paths(*audio.error);
    return item;
  }
  if (audio.paused) {
    return status_item(kId, kLabel, ItemStatus::warning,
                       "Time machine capture is paused. Resume it in Time machine settings when you are ready to "
                       "record.",
                       "timeline_paused", settings, std::nullopt);
  }
  if (audio.active) {
    return status_item(kId, kLabel, ItemStatus::ok, "Audio capture is active.", "timeline_audio_ok", std::nullopt,
                       audio.device_name);
  }
  return status_item(kId, kLabel, ItemStatus::warning,
                     "Time machine capture is enabled but no audio device is active. Open Time machine settings to "
                     "select a device.",
                     "timeline_no_device", settings, std::nullopt);
}

std::optional<StatusItem> timeline_transcription_item(bool capture_on, const AudioCaptureSnapshot& audio) {
  if (!capture_on || !audio.transcription_degraded) return std::nullopt;
  StatusItem item = status_item("timeline-transcription", "Time machine transcription", ItemStatus::warning,
                                "Transcription is temporarily degraded. Check the speech recognition server and retry.",
                                "timeline_transcription_degraded", FixAction::open_logs(), std::nullopt);
  if (audio.transcription_error) item.error = redact_home_paths(*audio.transcription_error);
  return item;
}

VadEnvConfig read_vad_env_config() {
  VadEnvConfig config;
  auto read = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  if (auto use = read("TAVRIN_VAD_USE_ONNX")) {
    if (*use == "true" || *use == "TRUE" || *use == "True" || *use == "1") {
      config.use_onnx = true;
    } else if (!(*use == "false" || *use == "FALSE" || *use == "False" || *use == "0")) {
      config.problems.emplace_back("TAVRIN_VAD_USE_ONNX must be true, false, 1, or 0");
    }
  }
  if (auto text = read("TAVRIN_VAD_ONNX_THRESHOLD")) {
    float value = 0;
    // A decimal float may carry a leading plus sign, which from_chars does not take.
    std::string_view digits = *text;
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
    const char* const last = digits.data() + digits.size();
    auto [end, error] = std::from_chars(digits.data(), last, value);
    // A value too small for a float reads as zero, as a decimal parse rounds it (however small: past a
    // double's range too); one too large stays refused.
    if (error == std::errc::result_out_of_range && end == last && underflows(digits)) {
      value = digits.front() == '-' ? -0.0f : 0.0f;
      error = std::errc();
    }
    if (error != std::errc() || end != last || !(value >= 0.0f && value <= 1.0f)) {
      config.problems.emplace_back("TAVRIN_VAD_ONNX_THRESHOLD must be between 0 and 1");
    } else {
      config.threshold = value;
    }
  }
  return config;
}

StatusItem onnx_runtime_item() {
  const VadEnvConfig config = read_vad_env_config();
  constexpr std::string_view kId = "onnx-runtime";
  constexpr std::string_view kLabel = "ONNX Runtime / voice activity detection";
  StatusItem item;
  if (!config.problems.empty()) {
    item = status_item(kId, kLabel, ItemStatus::warning,
                       "The ONNX VAD environment configuration is invalid; energy-based voice detection will be used.",
                       "onnx_config_invalid", FixAction::open_logs(), std::nullopt);
    item.error = redact_home_paths(join_pieces(config.problems, " | "));
  } else if (config.use_onnx) {
    item = status_item(kId, kLabel, ItemStatus::not_applicable,
                       "ONNX voice activity detection is unavailable in this build; energy-based detection is active.",
                       "onnx_unavailable", std::nullopt, std::nullopt);
  } else {
    item = status_item(kId, kLabel, ItemStatus::not_applicable,
                       "ONNX voice activity detection is disabled; energy-based detection is active.", "onnx_disabled",
                       std::nullopt, std::nullopt);
  }
  // Positional digits, never an exponent: 0.0001 reads "0.0001", not "1e-04".
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, config.threshold, std::chars_format::fixed);
  item.detail_args = DetailArgs{{"enabled", config.use_onnx ? "true" : "false"},
                                {"threshold", std::string(buffer, written.ptr)},
                                {"model", config.model_available ? "available" : "missing"}};
  return item;
}

}  // namespace tavrin::status
