#include "status/builders.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include <yaml-cpp/yaml.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "memory/vault/layout.hpp"
#include "status/redaction.hpp"

namespace tavrin::status {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = 1'073'741'824;
constexpr std::uint64_t kMiB = 1'048'576;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

StatusItem diagnostic(StatusItem item) {
  item.visibility = Visibility::diagnostic;
  return item;
}

}  // namespace

// --- timed-out probes, storage, databases, tasks, desktop -------------------------------------------

StatusItem probe_timeout_item(std::string_view id, std::string_view label) {
  StatusItem item = status_item(id, label, ItemStatus::warning, "The status probe timed out. Refresh to try again.",
                                "probe_timed_out", std::nullopt, std::nullopt);
  item.error = "probe timed out after 3s";
  return item;
}

std::string storage_size_text(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "unknown";
  if (*bytes < kGiB) return fmt::format("{:.0f} MB", static_cast<double>(*bytes) / static_cast<double>(kMiB));
  return fmt::format("{:.1f} GB", static_cast<double>(*bytes) / static_cast<double>(kGiB));
}

StatusItem storage_check_item(std::string_view id, std::string_view label, const StorageCheckResult& result) {
  auto make = [&](ItemStatus status, std::string detail, std::string_view code) {
    return diagnostic(status_item(id, label, status, std::move(detail), code, std::nullopt, std::nullopt));
  };
  const std::string space = storage_size_text(result.available);
  const std::string name(label);
  if (result.skipped && !result.write_error && (!result.available || *result.available >= 2 * kGiB)) {
    if (result.cleanup_error) {
      return make(ItemStatus::not_applicable, "The storage check is waiting for its previous temporary file to be removed.",
                  "storage_cleanup_pending");
    }
    return make(ItemStatus::not_applicable, "An earlier storage check is still in progress.", "storage_check_in_progress");
  }
  if (result.unavailable_reason) {
    StatusItem item = make(ItemStatus::error, name + " is unavailable.", "storage_unavailable");
    item.error = redact_home_paths(*result.unavailable_reason);
    return item;
  }
  if (result.write_error) {
    StatusItem item = make(ItemStatus::error, name + " is not writable.", "storage_not_writable");
    std::optional<std::string_view> cleanup;
    if (result.cleanup_error) cleanup = *result.cleanup_error;
    item.error = join_status_details({std::string_view(*result.write_error), cleanup});
    return item;
  }
  if (result.available && *result.available < 209'715'200) {
    return make(ItemStatus::error, name + " has critically low disk space (" + space + " available).",
                "storage_space_critical");
  }
  if (result.available && *result.available < 2 * kGiB) {
    return make(ItemStatus::warning, name + " is low on disk space (" + space + " available).", "storage_space_low");
  }
  return make(ItemStatus::ok, name + " is writable (" + space + " available).", "storage_ok");
}

std::optional<StatusItem> storage_cleanup_item(std::string_view id, std::string_view label,
                                               const StorageCheckResult& result) {
  if (!result.cleanup_error) return std::nullopt;
  StatusItem item = diagnostic(status_item(id, label, ItemStatus::warning,
                                           "The storage check could not remove its temporary file.",
                                           "storage_cleanup_failed", std::nullopt, std::nullopt));
  item.error = redact_home_paths(*result.cleanup_error);
  return item;
}

StatusItem sqlite_check_item(std::string_view id, std::string_view label, const SqliteCheckOutcome& outcome) {
  using Kind = SqliteCheckOutcome::Kind;
  auto make = [&](ItemStatus status, std::string_view detail, std::string_view code) {
    return diagnostic(status_item(id, label, status, std::string(detail), code, std::nullopt, std::nullopt));
  };
  switch (outcome.kind) {
    case Kind::passed: return make(ItemStatus::ok, "SQLite quick check passed.", "sqlite_ok");
    case Kind::limited:
      return make(ItemStatus::ok,
                  "Core structures verified. The full-text index can't be validated on a read-only connection.",
                  "sqlite_check_limited");
    case Kind::busy:
      return make(ItemStatus::not_applicable, "The database was busy, so the integrity check was skipped.",
                  "sqlite_busy_skipped");
    case Kind::in_progress:
      return make(ItemStatus::not_applicable, "An earlier database integrity check is still in progress.",
                  "sqlite_check_in_progress");
    case Kind::failed: break;
  }
  StatusItem item = make(ItemStatus::error, "The database failed its read-only integrity check.", "sqlite_check_failed");
  item.error = redact_home_paths(outcome.failure);
  return item;
}

StatusItem autostart_item(const AutostartState& state) {
  auto make = [](ItemStatus status, std::string_view detail, std::string_view code) {
    return diagnostic(
        status_item("autostart", "Launch at login", status, std::string(detail), code, std::nullopt, std::nullopt));
  };
  if (const bool* enabled = std::get_if<bool>(&state)) {
    return *enabled ? make(ItemStatus::not_applicable, "Launch at login is enabled.", "autostart_enabled")
                    : make(ItemStatus::not_applicable, "Launch at login is disabled.", "autostart_disabled");
  }
  StatusItem item = make(ItemStatus::warning, "Launch-at-login state could not be read.", "autostart_error");
  item.error = redact_home_paths(std::get<std::string>(state));
  return item;
}

StatusItem task_status_item(const StatusCells& cells, std::string_view cell, std::string_view label,
                            bool expected, std::optional<std::chrono::milliseconds> max_age,
                            ItemStatus error_status) {
  auto make = [&](ItemStatus status, std::string detail, std::string_view code) {
    return diagnostic(status_item(cell, label, status, std::move(detail), code, std::nullopt, std::nullopt));
  };
  if (!expected) {
    return make(ItemStatus::not_applicable, "This task is not expected to run in the current configuration.",
                "task_not_expected");
  }
  const std::string name(label);
  const CellHealth health = cells.health(cell, max_age, kCellErrorWindow);
  switch (health.kind) {
    case CellHealth::Kind::healthy: return make(ItemStatus::ok, name + " is running.", "task_healthy");
    case CellHealth::Kind::never_started: {
      StatusItem item = make(ItemStatus::error, name + " has not started.", "task_never_started");
      item.error = "task never recorded a heartbeat";
      return item;
    }
    case CellHealth::Kind::stale: {
      const auto seconds = static_cast<std::uint64_t>(health.stale_age.count() / 1000);
      const std::uint64_t minutes = (seconds + 59) / 60;
      StatusItem item = make(ItemStatus::warning, fmt::format("{} has not run for {}m.", name, minutes), "task_stale");
      item.error = fmt::format("last heartbeat was {}m ago", minutes);
      return item;
    }
    case CellHealth::Kind::error: break;
  }
  StatusItem item = make(error_status, name + " reported an error.", "task_error");
  item.error = redact_home_paths(health.error);
  return item;
}

StatusItem status_cell_item(const StatusCells& cells, std::string_view id, std::string_view label,
                            std::string_view ok_detail, std::string_view ok_code, std::string_view failure_detail,
                            std::string_view failure_code) {
  const CellHealth health = cells.health(id, std::nullopt, kCellErrorWindow);
  if (health.kind == CellHealth::Kind::error) {
    StatusItem item = diagnostic(status_item(id, label, ItemStatus::warning, std::string(failure_detail), failure_code,
                                             std::nullopt, std::nullopt));
    item.error = redact_home_paths(health.error);
    return item;
  }
  const ItemStatus status = health.kind == CellHealth::Kind::never_started ? ItemStatus::not_applicable : ItemStatus::ok;
  return diagnostic(status_item(id, label, status, std::string(ok_detail), ok_code, std::nullopt, std::nullopt));
}

std::vector<StatusItem> desktop_session_items(const CuaProbeResult& result) {
  std::vector<StatusItem> items;
  const std::string probe_error = joined(result.errors, " | ");
  auto with_error = [&](StatusItem item) {
    if (!probe_error.empty()) item.error = redact_home_paths(probe_error);
    return diagnostic(std::move(item));
  };
  if (result.display) {
    StatusItem item = status_item("x-display", "X display", ItemStatus::ok,
                                  "Connected to the X display " + *result.display + ".", "x_display_ok", std::nullopt,
                                  std::nullopt);
    item.detail_args = DetailArgs{{"display", *result.display}};
    items.push_back(diagnostic(std::move(item)));
  } else {
    const std::string named = result.display_variable.empty() ? std::string("DISPLAY is not set")
                                                              : "DISPLAY is " + result.display_variable;
    StatusItem missing = with_error(status_item(
        "x-display", "X display", ItemStatus::warning,
        "No X display could be opened (" + named + "). Screen capture and computer use need one: start Tavrin "
        "in an X session, or set DISPLAY to a running X server.",
        "x_display_unavailable", std::nullopt, std::nullopt));
    if (result.display_error && !missing.error) missing.error = redact_home_paths(*result.display_error);
    items.push_back(std::move(missing));
  }
  if (!result.display) {
    items.push_back(with_error(status_item("xtest", "XTest input extension", ItemStatus::not_applicable,
                                           "Checked once an X display can be opened.", "xtest_no_display",
                                           std::nullopt, std::nullopt)));
  } else if (result.xtest) {
    items.push_back(diagnostic(status_item("xtest", "XTest input extension", ItemStatus::ok,
                                           "The X server offers XTest, through which computer use types and clicks.",
                                           "xtest_ok", std::nullopt, std::nullopt)));
  } else {
    items.push_back(with_error(status_item(
        "xtest", "XTest input extension", ItemStatus::warning,
        "The X server has no XTest extension, so computer use cannot type or click. Start the X server with "
        "XTest enabled (Xorg and Xvfb enable it unless told otherwise).",
        "xtest_missing", std::nullopt, std::nullopt)));
  }
  if (result.atspi_applications) {
    StatusItem item = status_item("atspi-bus", "Accessibility bus (AT-SPI)", ItemStatus::ok,
                                  "The accessibility bus answers; computer use can read the windows of applications "
                                  "that publish their contents on it.",
                                  "atspi_ok", std::nullopt, std::nullopt);
    item.detail_args = DetailArgs{{"applications", std::to_string(*result.atspi_applications)}};
    items.push_back(diagnostic(std::move(item)));
  } else {
    items.push_back(with_error(status_item(
        "atspi-bus", "Accessibility bus (AT-SPI)", ItemStatus::warning,
        "The accessibility bus (AT-SPI) does not answer, so computer use cannot read what windows hold. Install "
        "at-spi2-core and start Tavrin in a desktop session with a session bus.",
        "atspi_unavailable", std::nullopt, std::nullopt)));
  }
  return items;
}

StatusItem sound_server_item(const CuaProbeResult& result, bool capture_on) {
  constexpr std::string_view kId = "sound-server";
  constexpr std::string_view kLabel = "Sound server (PulseAudio)";
  if (result.sound_server) {
    StatusItem item = status_item(kId, kLabel, ItemStatus::ok, "The sound server " + *result.sound_server + " answers.",
                                  "sound_server_ok", std::nullopt, std::nullopt);
    item.version = *result.sound_server;
    return diagnostic(std::move(item));
  }
  StatusItem item = status_item(
      kId, kLabel, capture_on ? ItemStatus::warning : ItemStatus::not_applicable,
      "No PulseAudio (or PipeWire) sound server answers, so the Time machine records no audio. Start the sound "
      "server of this session (pulseaudio, or pipewire-pulse).",
      "sound_server_unavailable", std::nullopt, std::nullopt);
  if (result.sound_error) item.error = redact_home_paths(*result.sound_error);
  if (!result.errors.empty()) item.error = redact_home_paths(joined(result.errors, " | "));
  return diagnostic(std::move(item));
}

StatusItem windows_ocr_item(const StatusCells& cells, bool ocr_in_use, const OcrProbeResult& result) {
  constexpr std::string_view kId = "timeline-ocr";
  constexpr std::string_view kLabel = "Time machine OCR";
  if (!result.language) {
    const std::string error = result.error.value_or("");
    StatusItem item =
        ocr_in_use ? status_item(kId, kLabel, ItemStatus::warning,
                                 "Tesseract OCR is unavailable for the configured profile language.",
                                 "windows_ocr_unavailable", FixAction::open_settings("memory"), std::nullopt)
                   : status_item(kId, kLabel, ItemStatus::not_applicable,
                                 "Tesseract OCR is unavailable, but Time machine OCR is not in use.",
                                 "windows_ocr_unavailable_not_in_use", std::nullopt, std::nullopt);
    item.error = redact_home_paths(error);
    return diagnostic(std::move(item));
  }
  const std::string& language = *result.language;
  StatusItem item;
  if (ocr_in_use) {
    item = task_status_item(cells, kId, kLabel, true, std::nullopt, ItemStatus::warning);
    if (item.status == ItemStatus::ok || item.status == ItemStatus::not_applicable) {
      item.detail = "Tesseract OCR is available for " + language + ".";
      item.detail_code = "windows_ocr_available";
    }
  } else {
    item = status_item(kId, kLabel, ItemStatus::ok, "Tesseract OCR is available for " + language + ".",
                       "windows_ocr_available", std::nullopt, std::nullopt);
  }
  item.version = language;
  item.detail_args = DetailArgs{{"language", language}};
  return diagnostic(std::move(item));
}

StatusItem secrets_permissions_item() {
  return diagnostic(status_item("secrets-permissions", "Credential database permissions", ItemStatus::not_applicable,
                                "The credential database is protected by owner-only permissions (folders 0700, "
                                "files 0600).",
                                "secrets_acl_not_implemented", std::nullopt, std::nullopt));
}

StatusItem system_curl_item(const CurlProbeResult& result) {
  if (result.present) {
    return status_item("system-curl", "System curl", ItemStatus::ok, "The curl system tool is available.",
                       "curl_present", std::nullopt,
                       result.version.empty() ? std::nullopt : std::optional<std::string>(result.version));
  }
  // Nothing of this Linux build runs the tool: its downloads go through its own HTTP client.
  StatusItem item = status_item("system-curl", "System curl", ItemStatus::not_applicable,
                                "The curl system tool is missing; Tavrin does not need it on Linux, where its downloads "
                                "use its own HTTP client.",
                                "curl_missing", std::nullopt, std::nullopt);
  item.error = redact_home_paths(result.error);
  return item;
}

// --- local models, speech, runtime -----------------------------------------------------------------

StatusItem model_server_item(std::string_view id, std::string_view label, ServerState state) {
  switch (state) {
    case ServerState::responding:
      return status_item(id, label, ItemStatus::ok, "The server is responding.", "server_ok", std::nullopt,
                         std::nullopt);
    case ServerState::loading:
      return status_item(id, label, ItemStatus::not_applicable,
                         "The server is still loading its model. This finishes on its own, usually within a minute of "
                         "starting Tavrin.",
                         "server_loading", std::nullopt, std::nullopt);
    case ServerState::not_responding: break;
  }
  return status_item(id, label, ItemStatus::error,
                     "The model is installed but its server is not responding. Review the logs, then restart Tavrin "
                     "or reinstall the runtime.",
                     "server_unresponsive", FixAction::open_logs(), std::nullopt);
}

StatusItem chat_server_item(bool local_chat_enabled, ServerState chat_server, const std::optional<std::string>& chat_log) {
  if (!local_chat_enabled) {
    return status_item("chat-server", "Chat model server", ItemStatus::not_applicable,
                       "On-device chat is turned off, so the local chat model isn't served. Turn it on in AI Model "
                       "settings.",
                       "local_chat_disabled", FixAction::open_settings("on-device-ai"), std::nullopt);
  }
  return model_load_failure_item(model_server_item("chat-server", "Chat model server", chat_server), chat_log);
}

std::optional<StatusItem> asr_server_item(const SpeechSettingsSnapshot& speech, bool local_chat_enabled,
                                          ServerState chat_server, const std::optional<std::string>& chat_log,
                                          const std::optional<std::string>& speech_log) {
  auto idle = [] {
    return status_item("asr-server", "Speech recognition server", ItemStatus::not_applicable,
                       "The speech recognition server starts when voice input uses the dedicated speech model.",
                       "asr_server_idle", std::nullopt, std::nullopt);
  };
  if (!speech.voice_enabled) {
    if (!speech.speech_model_installed) return std::nullopt;
    return model_load_failure_item(idle(), speech_log);
  }
  if (speech.backend == "chat-model") {
    if (!local_chat_enabled || !speech.chat_model_installed) return std::nullopt;
    StatusItem item =
        model_load_failure_item(model_server_item("chat-server", "Speech recognition server", chat_server), chat_log);
    if (item.fix == FixAction::install_chat_model()) item.fix = FixAction::open_settings("on-device-ai");
    item.id = "asr-server";
    return item;
  }
  if (!speech.speech_model_installed) return std::nullopt;
  StatusItem item = speech.backend == "qwen3-asr"
                        ? model_server_item("asr-server", "Speech recognition server", speech.speech_server)
                        : idle();
  return model_load_failure_item(std::move(item), speech_log);
}

StatusItem chat_model_item(bool available, bool reported_installed, bool local_chat_enabled,
                           std::optional<std::string> model_id) {
  if (available) {
    return status_item("chat-model", "Chat model", ItemStatus::ok, std::nullopt, std::nullopt, std::nullopt,
                       std::move(model_id));
  }
  // Only a model that was installed or chosen can be missing; with none, local chat is merely not set up.
  if (local_chat_enabled && (reported_installed || model_id)) {
    return status_item("chat-model", "Chat model", ItemStatus::missing,
                       "The configured on-device chat model is unavailable. Install it again or choose a cloud model.",
                       "chat_model_unavailable", FixAction::open_settings("on-device-ai"), std::nullopt);
  }
  return status_item("chat-model", "Chat model", ItemStatus::not_applicable,
                     "Local chat isn't set up \u2014 chat uses the cloud. Install a model to run chats on this device.",
                     "chat_model_optional", FixAction::install_chat_model(), std::nullopt);
}

StatusItem asr_model_item(const SpeechSettingsSnapshot& speech, bool local_chat_enabled) {
  constexpr std::string_view kId = "asr-model";
  constexpr std::string_view kLabel = "Speech recognition model";
  if (speech.voice_enabled && speech.backend == "chat-model") {
    if (!speech.chat_model_installed) {
      return status_item(kId, kLabel, ItemStatus::missing,
                         "Voice input is set to use the chat model, but it isn't installed. Install the chat model or "
                         "switch voice input to the dedicated speech model.",
                         "asr_chat_backend_unavailable", FixAction::open_settings("on-device-ai"), std::nullopt);
    }
    if (!local_chat_enabled) {
      return status_item(kId, kLabel, ItemStatus::warning,
                         "Voice input is set to use the chat model, but on-device chat is turned off, so nothing serves "
                         "transcription. Turn on on-device chat, or switch voice input to the dedicated speech model.",
                         "asr_chat_backend_disabled", FixAction::open_settings("on-device-ai"), std::nullopt);
    }
    return status_item(kId, kLabel, ItemStatus::ok, "Voice input uses the chat model for transcription.",
                       "asr_uses_chat_model", std::nullopt, std::nullopt);
  }
  if (speech.voice_enabled && !speech.speech_model_installed) {
    return status_item(kId, kLabel, ItemStatus::missing,
                       "The speech recognition model is missing. Install it to enable local voice transcription.",
                       "asr_model_missing", FixAction::install_asr_model(), std::nullopt);
  }
  if (!speech.voice_enabled && !speech.speech_model_installed) {
    return status_item(kId, kLabel, ItemStatus::not_applicable,
                       "Voice input is off. Install the speech model to enable local transcription.", "asr_optional",
                       FixAction::install_asr_model(), std::nullopt);
  }
  return status_item(kId, kLabel, ItemStatus::ok, std::nullopt, std::nullopt, std::nullopt, "qwen3-asr");
}

StatusItem local_runtime_item(const LocalRuntimeInstallState& state) {
  constexpr std::string_view kId = "local-runtime";
  constexpr std::string_view kLabel = "Local AI runtime";
  if (state.installed) {
    if (!state.layout_version || *state.layout_version == "3") {
      return status_item(kId, kLabel, ItemStatus::ok, std::nullopt, std::nullopt, std::nullopt, state.layout_version);
    }
    return status_item(kId, kLabel, ItemStatus::warning,
                       "The local AI runtime is out of date. Reinstall it to restore on-device models and semantic "
                       "search.",
                       "runtime_stale", FixAction::install_runtime(), state.layout_version);
  }
  if (state.verification_required) {
    return status_item(kId, kLabel, ItemStatus::warning,
                       "The installed local AI runtime requires a verified update. Reinstall it to restore on-device "
                       "AI; downloaded models will be kept.",
                       "runtime_verification_required", FixAction::install_runtime(), state.layout_version);
  }
  return status_item(kId, kLabel, ItemStatus::missing,
                     "The local AI runtime is missing. Reinstall it to restore on-device models and semantic search.",
                     "runtime_missing", FixAction::install_runtime(), std::nullopt);
}

StatusItem runtime_prerequisite_item(std::string_view id, std::string_view label, bool present,
                                     std::string_view missing_detail, std::string_view missing_code, FixAction fix,
                                     std::optional<std::string> version) {
  if (present) return status_item(id, label, ItemStatus::ok, std::nullopt, std::nullopt, std::nullopt, std::move(version));
  return status_item(id, label, ItemStatus::missing, std::string(missing_detail), missing_code, std::move(fix),
                     std::nullopt);
}

bool vulkan_runtime_present() {
  // The loader by its soname, in the places the dynamic linker looks on Debian.
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/usr/local/lib"}) {
    std::error_code error;
    if (fs::exists(fs::path(dir) / "libvulkan.so.1", error)) return true;
  }
  return false;
}

StatusItem vulkan_item() {
  return runtime_prerequisite_item(
      "vulkan", "Vulkan runtime", vulkan_runtime_present(),
      "The Vulkan runtime is missing. Reinstall the local AI runtime to restore GPU acceleration.", "vulkan_missing",
      FixAction::install_runtime(), std::nullopt);
}

StatusItem embedding_model_item(bool installed, std::optional<std::string> model_id,
                                const std::optional<std::filesystem::path>& expected, bool config_fell_back) {
  StatusItem item = runtime_prerequisite_item(
      "embedding-model", "Embedding model", installed,
      "The embedding model is missing — semantic search is running in text-only mode. Reinstall the runtime to "
      "restore it.",
      "embed_model_missing", FixAction::install_runtime(), std::move(model_id));
  item = add_expected_path_detail(std::move(item), expected);
  if (config_fell_back) {
    item = set_status_issue(std::move(item),
                            "embedding.json could not be parsed, so the local embedding default is being used.",
                            "embedding_config_fallback");
  }
  return item;
}

StatusItem uninstallable_item(StatusItem item, bool installable, std::string_view instead) {
  using Type = FixAction::Type;
  if (installable || !item.fix) return item;
  const Type fix = item.fix->type;
  if (fix != Type::install_runtime && fix != Type::install_chat_model && fix != Type::install_asr_model) return item;
  // What the row is about, as its own text begins; the advice to install goes.
  std::string lead;
  if (item.id == "local-runtime" && item.status == ItemStatus::missing) {
    lead = "The local AI runtime is not installed";
  } else if (item.id == "embedding-model" && item.status == ItemStatus::missing) {
    lead = "The embedding model is not installed \u2014 semantic search is running in text-only mode";
  } else if (item.id == "chat-model" && item.status == ItemStatus::not_applicable) {
    lead = "Local chat isn't set up \u2014 chat uses the cloud";
  } else if (item.id == "asr-model" && item.status == ItemStatus::missing) {
    lead = "The speech recognition model is not installed";
  } else if (item.id == "asr-model" && item.status == ItemStatus::not_applicable) {
    lead = "Voice input is off";
  } else {
    return item;
  }
  const std::string_view subject = item.id == "chat-model" ? "an on-device chat model"
                                   : item.id == "asr-model"  ? "the speech model"
                                                             : "it";
  item.detail = lead + ". This build cannot install " + std::string(subject) +
                ": it pins no SHA-256 digest for the download.";
  if (!instead.empty()) *item.detail += " " + std::string(instead);
  item.fix.reset();
  return item;
}

StatusItem model_load_failure_item(StatusItem item, const std::optional<std::string>& excerpt) {
  if (excerpt) item.error = *excerpt;
  if (item.status == ItemStatus::ok || !item.error) return item;
  std::string lower = *item.error;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("model loading error") == std::string::npos && lower.find("failed to load") == std::string::npos) {
    return item;
  }
  if (item.id == "asr-server") {
    item.detail = "The speech model failed to load \u2014 its files may be corrupted. Reinstall the speech model.";
    item.detail_code = "asr_server_model_load_failed";
    item.fix = FixAction::install_asr_model();
  } else if (item.id == "embed-server") {
    item.detail = "The embedding model failed to load \u2014 its files may be corrupted. Reinstall the local AI runtime.";
    item.detail_code = "embed_server_model_load_failed";
    item.fix = FixAction::install_runtime();
  } else if (item.id == "chat-server") {
    item.detail = "The chat model failed to load \u2014 its files may be corrupted. Reinstall the chat model.";
    item.detail_code = "chat_server_model_load_failed";
    item.fix = FixAction::install_chat_model();
  }
  return item;
}

std::optional<fs::path> first_missing_path(const std::optional<fs::path>& first, const std::optional<fs::path>& second) {
  for (const auto* candidate : {&first, &second}) {
    if (!*candidate) continue;
    std::error_code error;
    (void)fs::status(**candidate, error);
    if (error) return **candidate;
  }
  return std::nullopt;
}

// --- agent runtime, account, network ---------------------------------------------------------------

StatusItem harness_detection_item(std::string_view id, std::string_view label, const std::optional<HarnessRecord>& record,
                                  std::optional<std::chrono::milliseconds> age) {
  if (!age) {
    return diagnostic(status_item(id, label, ItemStatus::not_applicable, "Initial harness detection is running.",
                                  "harness_detection_pending", std::nullopt, std::nullopt));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*age).count();
  const std::string age_text = seconds > 59 ? fmt::format("{}m", seconds / 60) : fmt::format("{}s", seconds);
  const std::string suffix = " Detection age: " + age_text + ".";
  StatusItem item;
  if (!record) {
    item = status_item(id, label, ItemStatus::warning,
                       "The CLI detection result was unavailable; a refresh is recommended." + suffix,
                       "harness_detection_failed", std::nullopt, std::nullopt);
  } else if (record->status == "ready") {
    item = status_item(id, label, ItemStatus::ok, "The CLI is installed and ready." + suffix, "harness_ready",
                       std::nullopt, record->version);
  } else if (record->status == "missing") {
    item = status_item(id, label, ItemStatus::not_applicable, "This optional CLI harness is not installed." + suffix,
                       "harness_not_installed", std::nullopt, std::nullopt);
  } else if (record->status == "timed_out") {
    item = status_item(id, label, ItemStatus::warning, "The CLI did not respond \u2014 it may be wedged." + suffix,
                       "harness_detection_timed_out", std::nullopt, record->version);
  } else if (record->status == "logged_out") {
    item = status_item(id, label, ItemStatus::warning, "The CLI is installed but not logged in." + suffix,
                       "harness_logged_out", std::nullopt, record->version);
  } else {
    item = status_item(id, label, ItemStatus::warning,
                       "The CLI detection result was not recognized; a refresh is recommended." + suffix,
                       "harness_detection_failed", std::nullopt, record->version);
  }
  item.detail_args = DetailArgs{{"age", age_text}};
  return diagnostic(std::move(item));
}

StatusItem codex_auth_item(CodexAuthState state) {
  auto make = [](ItemStatus status, std::string_view detail, std::string_view code) {
    return diagnostic(status_item("codex-auth", "ChatGPT / Codex authorization", status, std::string(detail), code,
                                  std::nullopt, std::nullopt));
  };
  switch (state) {
    case CodexAuthState::not_connected:
      return make(ItemStatus::not_applicable, "ChatGPT is not connected.", "codex_auth_not_connected");
    case CodexAuthState::unreadable:
      return make(ItemStatus::warning, "The stored ChatGPT authorization could not be read. Reconnect ChatGPT.",
                  "codex_auth_invalid");
    case CodexAuthState::expired:
      return make(ItemStatus::warning,
                  "The stored ChatGPT access token has expired. It will refresh on the next explicit ChatGPT request.",
                  "codex_auth_expired");
    case CodexAuthState::valid: break;
  }
  return make(ItemStatus::ok, "The stored ChatGPT access token has not expired.", "codex_auth_valid");
}

StatusItem cloud_reachability_item(CloudOutcome outcome) {
  constexpr std::string_view kId = "cloud-reachability";
  constexpr std::string_view kLabel = "Tavrin cloud";
  auto make = [&](ItemStatus status, std::string_view detail, std::string_view code) {
    return status_item(kId, kLabel, status, std::string(detail), code, std::nullopt, std::nullopt);
  };
  switch (outcome) {
    case CloudOutcome::reachable: return make(ItemStatus::ok, "Tavrin cloud is reachable.", "cloud_reachable");
    case CloudOutcome::authorized:
      return make(ItemStatus::ok, "Tavrin cloud accepted the device session and returned its model catalog.",
                  "cloud_inference_authorized");
    case CloudOutcome::auth_rejected:
      return make(ItemStatus::error,
                  "Tavrin cloud rejected the stored account token. Sign in again to restore cloud inference.",
                  "cloud_inference_auth_rejected");
    case CloudOutcome::transient:
      return make(ItemStatus::warning, "Tavrin cloud inference is temporarily unavailable. Local features keep working.",
                  "cloud_inference_transient");
    case CloudOutcome::unreachable:
      return make(ItemStatus::warning,
                  "Tavrin cloud is unreachable. Local features keep working; cloud chat and sign-in won't. Check "
                  "your connection.",
                  "cloud_unreachable");
    case CloudOutcome::timed_out: break;
  }
  return probe_timeout_item(kId, kLabel);
}

StatusItem update_feed_item(UpdateFeedOutcome outcome) {
  auto make = [](ItemStatus status, std::string_view detail, std::string_view code) {
    return diagnostic(
        status_item("update-feed", "Update feed", status, std::string(detail), code, std::nullopt, std::nullopt));
  };
  switch (outcome) {
    case UpdateFeedOutcome::reachable: return make(ItemStatus::ok, "The update feed is reachable.", "update_feed_reachable");
    case UpdateFeedOutcome::unreachable:
      return make(ItemStatus::warning, "Updates can't be checked right now. Try again when the network is available.",
                  "update_feed_unreachable");
    case UpdateFeedOutcome::timed_out: break;
  }
  return make(ItemStatus::warning, "The update feed check timed out. Refresh to try again.", "update_feed_timed_out");
}

StatusItem account_item(AccountState state, bool cloud_rejected_session) {
  auto make = [](ItemStatus status, std::string_view detail, std::string_view code) {
    return status_item("account", "Tavrin account", status, std::string(detail), code, std::nullopt, std::nullopt);
  };
  if (cloud_rejected_session) {
    return make(ItemStatus::error, "Tavrin cloud rejected the stored session. Sign in again.", "account_token_rejected");
  }
  switch (state) {
    case AccountState::signed_in: return make(ItemStatus::ok, "Signed in.", "account_signed_in");
    case AccountState::session_expired:
      return make(ItemStatus::warning, "Sign in to resume managed cloud access. Your local profile is available.",
                  "account_expired");
    case AccountState::storage_unavailable:
      return make(ItemStatus::warning, "This storage location is unavailable.", "storage_unavailable");
    case AccountState::signed_out: break;
  }
  return make(ItemStatus::warning, "Not signed in. Cloud chat and cloud features are unavailable.", "account_signed_out");
}

StatusItem router_item(const RouterStatusSnapshot& snapshot, bool timed_out) {
  if (timed_out) return probe_timeout_item("router", "Local router");
  if (snapshot.listening && snapshot.ready) {
    return status_item("router", "Local router", ItemStatus::ok, "The local routing service is running.", "router_ok",
                       std::nullopt, std::nullopt);
  }
  constexpr std::string_view kDown =
      "The local routing service is not running. Restart Tavrin, then open logs if it does not come back.";
  StatusItem item;
  const std::string error = snapshot.last_start_error.value_or("");
  if (!snapshot.last_start_error) {
    item = status_item("router", "Local router", ItemStatus::warning, std::string(kDown), "router_down",
                       FixAction::open_logs(), std::nullopt);
  } else if (error.size() > 33 && error.starts_with("local_router_database_unavailable:")) {
    item = status_item("router", "Local router", ItemStatus::error,
                       "The chat database could not be opened. Review the database and storage checks, then open logs "
                       "for details.",
                       "local_router_database_unavailable", FixAction::open_logs(), std::nullopt);
  } else if (error.size() > 24 && error.starts_with("local_router_unavailable:")) {
    item = status_item("router", "Local router", ItemStatus::error,
                       "The local chat connection could not start. Quit other Tavrin instances, reopen Tavrin, and "
                       "review the error below if it persists.",
                       "local_router_unavailable", FixAction::open_logs(), std::nullopt);
  } else {
    item = status_item("router", "Local router", ItemStatus::warning, std::string(kDown), "router_down",
                       FixAction::open_logs(), std::nullopt);
  }
  if (snapshot.last_start_error) item.error = redact_home_paths(error);
  return item;
}

StatusItem with_strategy_notice(StatusItem router, const models::routing::StrategyNotice& notice) {
  using Kind = models::routing::StrategyNotice::Kind;
  switch (notice.kind) {
    case Kind::config_fallback:
      return set_status_issue(std::move(router),
                              "strategies.json could not be parsed, so the builtin routing strategies are being used.",
                              "router_strategy_config_fallback");
    case Kind::presets_restored:
      return set_status_issue(std::move(router),
                              "Saved routing presets were missing and restored to defaults. Save the affected strategy "
                              "settings to confirm them before using automatic approval.",
                              "router_strategy_presets_restored");
    case Kind::none: break;
  }
  return router;
}

StatusItem mcp_registration_item(const McpRegistrationOutcome& outcome) {
  using Kind = McpRegistrationOutcome::Kind;
  auto make = [](ItemStatus status, std::string_view detail, std::string_view code) {
    return diagnostic(status_item("tavrin-mcp", "Tavrin MCP toolkit", status, std::string(detail), code, std::nullopt,
                                  std::nullopt));
  };
  switch (outcome.kind) {
    case Kind::valid:
      return make(ItemStatus::ok, "Codex is configured to launch the current Tavrin MCP binary.", "mcp_registration_valid");
    case Kind::missing:
      return make(ItemStatus::warning, "The Tavrin MCP toolkit is not declared in the Codex configuration.",
                  "mcp_registration_missing");
    case Kind::stale: {
      StatusItem item = make(ItemStatus::warning, "The Codex configuration names an Tavrin MCP binary that has moved.",
                             "mcp_registration_stale");
      item.error = redact_home_paths("registered command " + outcome.registered + "; expected " + outcome.expected);
      return item;
    }
    case Kind::unverified: break;
  }
  StatusItem item = make(ItemStatus::warning, "The Tavrin MCP registration could not be verified.", "configured_unverified");
  item.error = redact_home_paths(outcome.error);
  return item;
}

// --- providers -------------------------------------------------------------------------------------

std::string_view provider_check_text(ProviderCheckOutcome outcome) {
  switch (outcome) {
    case ProviderCheckOutcome::authorized: return "compatible and authorized";
    case ProviderCheckOutcome::credentials_rejected: return "credentials rejected";
    case ProviderCheckOutcome::not_openai_compatible:
      return "endpoint responded but does not look like an OpenAI-compatible /models";
    case ProviderCheckOutcome::unreachable: return "unreachable";
    case ProviderCheckOutcome::url_not_allowed:
      return "saved URL not allowed; remote providers need an HTTPS URL without credentials, a query, or a fragment";
  }
  return "unreachable";
}

ProviderCheckOutcome overall_provider_outcome(const std::vector<ProviderCheckResult>& results) {
  auto any = [&](std::initializer_list<ProviderCheckOutcome> wanted) {
    return std::any_of(results.begin(), results.end(), [&](const ProviderCheckResult& r) {
      return std::find(wanted.begin(), wanted.end(), r.outcome) != wanted.end();
    });
  };
  if (any({ProviderCheckOutcome::credentials_rejected})) return ProviderCheckOutcome::credentials_rejected;
  if (any({ProviderCheckOutcome::not_openai_compatible})) return ProviderCheckOutcome::not_openai_compatible;
  if (any({ProviderCheckOutcome::unreachable, ProviderCheckOutcome::url_not_allowed})) {
    return ProviderCheckOutcome::unreachable;
  }
  return ProviderCheckOutcome::authorized;
}

StatusItem active_provider_item(const std::vector<ProviderCheckResult>& results, ProviderCheckOutcome overall) {
  std::vector<std::string> parts;
  for (const ProviderCheckResult& result : results) {
    parts.push_back(result.provider_id + ": " + std::string(provider_check_text(result.outcome)));
  }
  const std::string listed = joined(parts, "; ");
  ItemStatus status = ItemStatus::warning;
  std::string_view code = "active_provider_unreachable";
  switch (overall) {
    case ProviderCheckOutcome::authorized:
      status = ItemStatus::ok;
      code = "active_provider_authorized";
      break;
    case ProviderCheckOutcome::credentials_rejected:
      status = ItemStatus::error;
      code = "active_provider_auth_rejected";
      break;
    case ProviderCheckOutcome::not_openai_compatible: code = "active_provider_configured_unverified"; break;
    case ProviderCheckOutcome::unreachable:
    case ProviderCheckOutcome::url_not_allowed: break;
  }
  StatusItem item = diagnostic(status_item("active-provider", "Active custom providers", status,
                                           "Provider results: " + listed, code, std::nullopt, std::nullopt));
  item.detail_args = DetailArgs{{"providers", listed}};
  return item;
}

StatusItem provider_registry_item(ProviderRegistryState state) {
  auto make = [](ItemStatus status, std::string_view detail, std::string_view code) {
    return diagnostic(status_item("provider-registry", "Provider registry", status, std::string(detail), code,
                                  std::nullopt, std::nullopt));
  };
  switch (state) {
    case ProviderRegistryState::loaded:
      return make(ItemStatus::ok, "The provider registry loaded normally.", "provider_registry_ok");
    case ProviderRegistryState::corrupt:
      return make(ItemStatus::warning,
                  "The provider settings could not be read and have been preserved. Provider edits are blocked until "
                  "the saved settings can be recovered.",
                  "provider_registry_corrupt");
    case ProviderRegistryState::restored: break;
  }
  return make(ItemStatus::warning,
              "Saved builtin providers were missing and restored to defaults. Save the affected provider settings to "
              "confirm them before using automatic approval.",
              "provider_registry_restored");
}

// --- memory, workflows -----------------------------------------------------------------------------

namespace {

constexpr std::size_t kVaultYamlLimit = 65'536;

Result<std::string> read_limited_text(const fs::path& path, std::size_t limit) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::unexpected(Error(error.message()));
  if (size > limit) return std::unexpected(Error(fmt::format("file is {} bytes; limit is {} bytes", size, limit)));
  auto text = read_file(path, limit);
  if (!text) return std::unexpected(text.error());
  return lossy_utf8(*text);
}

Status parse_yaml_document(const std::string& text) {
  try {
    (void)YAML::Load(text);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

// The members a replay needs of a sidecar: its name, recording time and steps.
Status check_replay_workflow(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(Error("invalid type: expected a workflow object"));
  for (const char* member : {"name", "recordedAt"}) {
    auto it = parsed->find(member);
    if (it == parsed->end() || !it->is_string()) {
      return std::unexpected(Error(fmt::format("missing field `{}`", member)));
    }
  }
  auto steps = parsed->find("steps");
  if (steps == parsed->end() || !steps->is_array()) return std::unexpected(Error("missing field `steps`"));
  return {};
}

}  // namespace

VaultLayoutReport inspect_vault_layout(const fs::path& root) {
  VaultLayoutReport report;
  std::error_code error;
  (void)fs::status(root, error);
  if (error || !fs::exists(root, error)) return report;
  report.initialized = true;
  if (!fs::is_regular_file(root / "index.md", error)) report.problems.emplace_back("index.md is missing");
  for (const char* name : {"notability.yaml", "sources.yaml"}) {
    const fs::path path = root / name;
    if (!fs::exists(path, error)) continue;
    auto text = read_limited_text(path, kVaultYamlLimit);
    if (!text) {
      report.problems.push_back(std::string(name) + ": " + text.error().what());
      continue;
    }
    // notability.yaml may hold any document; sources.yaml must read as the sources the vault declares.
    Status parsed = parse_yaml_document(*text);
    if (parsed && name == std::string_view("sources.yaml")) {
      if (auto sources = memory::vault::parse_sources_text(*text); !sources) parsed = std::unexpected(sources.error());
    }
    if (!parsed) report.problems.push_back(std::string(name) + ": " + parsed.error().what());
  }
  return report;
}

StatusItem vault_layout_item(const VaultLayoutReport& report) {
  auto make = [](ItemStatus status, std::string_view detail, std::string_view code) {
    return diagnostic(status_item("memory-vault-layout", "Vault layout", status, std::string(detail), code,
                                  std::nullopt, std::nullopt));
  };
  if (!report.initialized) {
    return make(ItemStatus::not_applicable, "The default vault has not been initialized yet.",
                "vault_layout_not_initialized");
  }
  if (report.problems.empty()) {
    return make(ItemStatus::ok, "The vault index and YAML configuration are readable.", "vault_layout_ok");
  }
  StatusItem item = make(ItemStatus::warning, "The vault layout needs attention.", "vault_layout_warning");
  item.error = redact_home_paths(joined(report.problems, " | "));
  return item;
}

StatusItem memory_bridge_live_item(StatusItem item, const BridgeLiveOutcome& outcome) {
  switch (outcome.kind) {
    case BridgeLiveOutcome::Kind::not_run: return item;
    case BridgeLiveOutcome::Kind::live:
      item.status = ItemStatus::ok;
      item.detail = "The memory bridge answered its live health check.";
      item.detail_code = "memory_bridge_live";
      item.error.reset();
      return item;
    case BridgeLiveOutcome::Kind::failed: {
      item.status = ItemStatus::error;
      item.detail = "The memory bridge health probe failed.";
      item.detail_code = "memory_bridge_unhealthy";
      std::optional<std::string_view> earlier;
      if (item.error) earlier = *item.error;
      item.error = join_status_details({earlier, std::string_view(outcome.error)});
      return item;
    }
    case BridgeLiveOutcome::Kind::timed_out: break;
  }
  return diagnostic(probe_timeout_item("memory-bridge", "Memory bridge"));
}

WorkflowCorpusScan scan_workflow_corpus(const fs::path& dir, std::size_t limit, const WorkflowSidecarCheck& check) {
  WorkflowCorpusScan scan;
  std::error_code error;
  if (!fs::exists(dir, error) || error) return scan;
  fs::directory_iterator it(dir, error);
  if (error) {
    scan.unreadable.push_back("directory: " + error.message());
    return scan;
  }
  std::set<std::string> with_steps;
  std::set<std::string> with_sidecar;
  std::set<std::string> valid;
  std::size_t taken = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      scan.unreadable.push_back("entry: " + error.message());
      break;
    }
    if (taken == limit) break;
    ++taken;
    const fs::directory_entry& entry = *it;
    std::error_code kind_error;
    if (!entry.is_directory(kind_error)) continue;
    const std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name)) {
      scan.unreadable.emplace_back("<non-UTF8 filename>");
      continue;
    }
    const fs::path hidden = entry.path() / ".tavrin";
    if (fs::is_regular_file(hidden / "steps.txt", kind_error)) {
      ++scan.scanned;
      with_steps.insert(name);
      if (auto steps = read_limited_text(hidden / "steps.txt", 65'536); !steps) {
        scan.unreadable.push_back(name + ": " + steps.error().what());
      }
    }
    if (fs::is_regular_file(hidden / "workflow.json", kind_error)) {
      with_sidecar.insert(name);
      auto sidecar = read_limited_text(hidden / "workflow.json", 1'048'576);
      // What the replay itself reads, where it is known: a sidecar it would refuse is no sidecar.
      Status parsed = !sidecar ? Status(std::unexpected(sidecar.error()))
                      : check  ? check(*sidecar)
                               : check_replay_workflow(*sidecar);
      if (parsed) {
        valid.insert(name);
      } else {
        scan.unreadable.push_back(name + ": " + parsed.error().what());
      }
    }
  }
  // Taking the limit's worth of entries counts as capped, also when nothing was left.
  scan.capped = taken == limit;
  for (const std::string& name : with_steps) {
    if (!valid.contains(name)) scan.missing.push_back(name);
  }
  for (const std::string& name : with_sidecar) {
    if (!with_steps.contains(name)) scan.orphaned.push_back(name);
  }
  return scan;
}

StatusItem workflow_corpus_item(const WorkflowCorpusScan& scan) {
  DetailArgs args{{"count", std::to_string(scan.scanned)},
                  {"missing", std::to_string(scan.missing.size())},
                  {"orphaned", std::to_string(scan.orphaned.size())},
                  {"unreadable", std::to_string(scan.unreadable.size())}};
  StatusItem item;
  if (scan.missing.empty() && scan.orphaned.empty() && scan.unreadable.empty() && !scan.capped) {
    item = status_item("workflow-corpus", "Workflow corpus", ItemStatus::ok,
                       std::to_string(scan.scanned) + " saved workflows have parseable replay sidecars.",
                       "workflow_corpus_ok", std::nullopt, std::nullopt);
  } else {
    item = status_item("workflow-corpus", "Workflow corpus", ItemStatus::warning,
                       fmt::format("{} workflows scanned; {} missing or invalid sidecars, {} orphaned sidecars, {} "
                                   "unreadable files.",
                                   scan.scanned, scan.missing.size(), scan.orphaned.size(), scan.unreadable.size()),
                       "workflow_corpus_warning", std::nullopt, std::nullopt);
    std::vector<std::string> parts;
    if (!scan.missing.empty()) parts.push_back("missing/invalid sidecars: " + joined(scan.missing, ", "));
    if (!scan.orphaned.empty()) parts.push_back("orphaned sidecars: " + joined(scan.orphaned, ", "));
    if (!scan.unreadable.empty()) parts.push_back("unreadable: " + joined(scan.unreadable, ", "));
    if (scan.capped) parts.emplace_back("scan capped at 200 files");
    item.error = truncate_with_ellipsis(joined(parts, " | "), kStatusTextChars);
  }
  item.detail_args = std::move(args);
  return diagnostic(std::move(item));
}

// --- integrations, messaging, voice activity -------------------------------------------------------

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

nlohmann::json integration_probe_timeout_services() {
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
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || !(value >= 0.0f && value <= 1.0f)) {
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
    item.error = redact_home_paths(joined(config.problems, " | "));
  } else if (config.use_onnx) {
    item = status_item(kId, kLabel, ItemStatus::not_applicable,
                       "ONNX voice activity detection is unavailable in this build; energy-based detection is active.",
                       "onnx_unavailable", std::nullopt, std::nullopt);
  } else {
    item = status_item(kId, kLabel, ItemStatus::not_applicable,
                       "ONNX voice activity detection is disabled; energy-based detection is active.", "onnx_disabled",
                       std::nullopt, std::nullopt);
  }
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, config.threshold);
  item.detail_args = DetailArgs{{"enabled", config.use_onnx ? "true" : "false"},
                                {"threshold", std::string(buffer, written.ptr)},
                                {"model", config.model_available ? "available" : "missing"}};
  return item;
}

}  // namespace tavrin::status
