#include "status/builders.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/pieces.hpp"
#include "core/text.hpp"
#include "memory/vault/layout.hpp"
#include "models/asr/config.hpp"
#include "models/chat_models.hpp"
#include "models/install/catalog.hpp"
#include "models/install/prerequisites.hpp"
#include "status/builder_support.hpp"
#include "status/redaction.hpp"

namespace tavrin::status {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = 1'073'741'824;
constexpr std::uint64_t kMiB = 1'048'576;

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
  const ItemOf make{id, label};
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
  const ItemOf make{id, label};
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
  // The log holds what the row's one line leaves out.
  item.fix = FixAction::open_logs();
  item.error = redact_home_paths(outcome.failure);
  return item;
}

StatusItem autostart_item(const AutostartState& state) {
  const ItemOf make{"autostart", "Launch at login"};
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
  const ItemOf make{cell, label};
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
    // The log holds what the row's one line leaves out.
    StatusItem item = diagnostic(status_item(id, label, ItemStatus::warning, std::string(failure_detail), failure_code,
                                             FixAction::open_logs(), std::nullopt));
    item.error = redact_home_paths(health.error);
    return item;
  }
  const ItemStatus status = health.kind == CellHealth::Kind::never_started ? ItemStatus::not_applicable : ItemStatus::ok;
  return diagnostic(status_item(id, label, status, std::string(ok_detail), ok_code, std::nullopt, std::nullopt));
}

std::vector<StatusItem> desktop_session_items(const CuaProbeResult& result) {
  std::vector<StatusItem> items;
  const std::string probe_error = join_pieces(result.errors, " | ");
  auto with_error = [&](StatusItem item) {
    if (!probe_error.empty()) item.error = redact_home_paths(probe_error);
    return diagnostic(std::move(item));
  };
  const ItemOf display{"x-display", "X display"};
  const ItemOf xtest{"xtest", "XTest input extension"};
  const ItemOf atspi{"atspi-bus", "Accessibility bus (AT-SPI)"};
  if (!probe_error.empty() && !result.display) {
    // The check itself did not run to its end (busy, failed, not built): nothing is known of this desktop,
    // and no row may say that something is missing.
    items.push_back(with_error(display(ItemStatus::warning,
                                       "The desktop check did not finish, so the X display, XTest and the "
                                       "accessibility bus were not checked. Refresh to try again.",
                                       "desktop_check_failed")));
    items.push_back(with_error(xtest(ItemStatus::not_applicable, "Checked once an X display can be opened.",
                                     "xtest_no_display")));
    items.push_back(with_error(atspi(ItemStatus::not_applicable, "Not checked: the desktop check did not finish.",
                                     "atspi_not_checked")));
    return items;
  }
  if (result.display) {
    StatusItem item =
        display(ItemStatus::ok, "Connected to the X display " + *result.display + ".", "x_display_ok");
    item.detail_args = DetailArgs{{"display", *result.display}};
    items.push_back(std::move(item));
  } else {
    const std::string named = result.display_variable.empty() ? std::string("DISPLAY is not set")
                                                              : "DISPLAY is " + result.display_variable;
    StatusItem missing = with_error(display(
        ItemStatus::warning,
        "No X display could be opened (" + named + "). Screen capture and computer use need one: start Tavrin "
        "in an X session, or set DISPLAY to a running X server.",
        "x_display_unavailable"));
    if (result.display_error && !missing.error) missing.error = redact_home_paths(*result.display_error);
    items.push_back(std::move(missing));
  }
  if (!result.display) {
    items.push_back(
        with_error(xtest(ItemStatus::not_applicable, "Checked once an X display can be opened.", "xtest_no_display")));
  } else if (result.xtest) {
    items.push_back(xtest(ItemStatus::ok, "The X server offers XTest, through which computer use types and clicks.",
                          "xtest_ok"));
  } else {
    items.push_back(with_error(xtest(ItemStatus::warning,
                                     "The X server has no XTest extension, so computer use cannot type or click. "
                                     "Start the X server with XTest enabled (Xorg and Xvfb enable it unless told "
                                     "otherwise).",
                                     "xtest_missing")));
  }
  if (result.atspi_applications) {
    StatusItem item = atspi(ItemStatus::ok,
                            "The accessibility bus answers; computer use can read the windows of applications that "
                            "publish their contents on it.",
                            "atspi_ok");
    item.detail_args = DetailArgs{{"applications", std::to_string(*result.atspi_applications)}};
    items.push_back(std::move(item));
  } else {
    items.push_back(with_error(atspi(ItemStatus::warning,
                                     "The accessibility bus (AT-SPI) does not answer, so computer use cannot read "
                                     "what windows hold. Install at-spi2-core and start Tavrin in a desktop session "
                                     "with a session bus.",
                                     "atspi_unavailable")));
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
  if (!result.errors.empty() && !result.display) {
    StatusItem item = status_item(kId, kLabel, ItemStatus::not_applicable,
                                  "Not checked: the desktop check did not finish.", "sound_server_not_checked",
                                  std::nullopt, std::nullopt);
    item.error = redact_home_paths(join_pieces(result.errors, " | "));
    return diagnostic(std::move(item));
  }
  StatusItem item = status_item(
      kId, kLabel, capture_on ? ItemStatus::warning : ItemStatus::not_applicable,
      "No PulseAudio (or PipeWire) sound server answers, so the Time machine records no audio. Start the sound "
      "server of this session (pulseaudio, or pipewire-pulse).",
      "sound_server_unavailable", std::nullopt, std::nullopt);
  if (result.sound_error) item.error = redact_home_paths(*result.sound_error);
  if (!result.errors.empty()) item.error = redact_home_paths(join_pieces(result.errors, " | "));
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

bool vulkan_runtime_present() { return models::install::vulkan_runtime_installed(); }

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

std::optional<fs::path> missing_speech_model_file(const SpeechSettingsSnapshot& speech,
                                                  const models::LocalModelSpec& chat_model) {
  const bool uses_chat_model = speech.voice_enabled && speech.backend == "chat-model";
  const std::optional<fs::path> candidates[] = {
      uses_chat_model ? models::install::local_model_file_path(chat_model) : models::asr::asr_model_path(),
      uses_chat_model ? models::chat_mmproj_path(chat_model) : models::asr::asr_mmproj_path(),
  };
  for (const std::optional<fs::path>& candidate : candidates) {
    if (!candidate) continue;
    std::error_code error;
    (void)fs::status(*candidate, error);
    if (error) return *candidate;
  }
  return std::nullopt;
}

}  // namespace tavrin::status
