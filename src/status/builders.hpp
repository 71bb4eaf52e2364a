// The item builders of the status report: pure functions from facts the report gathered to one item.
#pragma once

#include <functional>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/routing/strategy.hpp"
#include "status/items.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::models {
struct LocalModelSpec;
}  // namespace tavrin::models

namespace tavrin::status {

// --- timed-out probes, storage, databases, tasks, desktop -------------------------------------------

StatusItem probe_timeout_item(std::string_view id, std::string_view label);

struct StorageCheckResult {
  std::optional<std::uint64_t> available{};
  std::optional<std::string> write_error{};
  std::optional<std::string> unavailable_reason{};
  std::optional<std::string> cleanup_error{};
  bool skipped = false;
};
std::string storage_size_text(std::optional<std::uint64_t> bytes);
StatusItem storage_check_item(std::string_view id, std::string_view label, const StorageCheckResult& result);
std::optional<StatusItem> storage_cleanup_item(std::string_view id, std::string_view label,
                                               const StorageCheckResult& result);

struct SqliteCheckOutcome {
  enum class Kind { passed, limited, busy, in_progress, failed };
  Kind kind = Kind::passed;
  std::string failure{};  // with failed
};
StatusItem sqlite_check_item(std::string_view id, std::string_view label, const SqliteCheckOutcome& outcome);

// Launch at login: enabled or not, or the text of the failure to read it.
using AutostartState = std::variant<bool, std::string>;
StatusItem autostart_item(const AutostartState& state);

// Both judge the cell as `cells` holds it now.
StatusItem task_status_item(const StatusCells& cells, std::string_view cell, std::string_view label,
                            bool expected, std::optional<std::chrono::milliseconds> max_age,
                            ItemStatus error_status);
StatusItem status_cell_item(const StatusCells& cells, std::string_view id, std::string_view label,
                            std::string_view ok_detail, std::string_view ok_code, std::string_view failure_detail,
                            std::string_view failure_code);

// What computer use and the Time machine need of this desktop: the X display, its XTest extension, the
// accessibility bus and the sound server. `errors` holds the probe's own failures (busy, not built).
struct CuaProbeResult {
  std::vector<std::string> errors{};
  std::optional<std::string> display{};        // the X display's name, when it could be opened
  std::string display_variable{};              // DISPLAY as the program has it
  std::optional<std::string> display_error{};
  bool xtest = false;
  std::optional<std::size_t> atspi_applications{};  // none: the accessibility bus does not answer
  std::optional<std::string> sound_server{};   // the sound server's name, none: none answers
  std::optional<std::string> sound_error{};
};
// The rows x-display, xtest and atspi-bus of the workflows group.
std::vector<StatusItem> desktop_session_items(const CuaProbeResult& result);
// The row sound-server of the Time machine group; a missing server matters only while capture is on.
StatusItem sound_server_item(const CuaProbeResult& result, bool capture_on);
// The recognizer's language tag, or the error text.
struct OcrProbeResult {
  std::optional<std::string> language{};
  std::optional<std::string> error{};
};
StatusItem windows_ocr_item(const StatusCells& cells, bool ocr_in_use, const OcrProbeResult& result);

StatusItem secrets_permissions_item();
// The curl tool: its version text, or the error that says why it is missing.
struct CurlProbeResult {
  bool present = false;
  std::string version{};
  std::string error{};
};
StatusItem system_curl_item(const CurlProbeResult& result);

// --- local models, speech, runtime -----------------------------------------------------------------

enum class ServerState { responding, loading, not_responding };

struct SpeechSettingsSnapshot {
  std::string backend{};  // "chat-model" or "qwen3-asr"
  bool voice_enabled = false;
  bool chat_model_installed = false;
  bool speech_model_installed = false;
  ServerState speech_server = ServerState::not_responding;
};

struct LocalRuntimeInstallState {
  std::optional<std::string> layout_version{};
  bool installed = false;
  bool verification_required = false;
};

StatusItem model_server_item(std::string_view id, std::string_view label, ServerState state);
StatusItem chat_server_item(bool local_chat_enabled, ServerState chat_server, const std::optional<std::string>& chat_log);
std::optional<StatusItem> asr_server_item(const SpeechSettingsSnapshot& speech, bool local_chat_enabled,
                                          ServerState chat_server, const std::optional<std::string>& chat_log,
                                          const std::optional<std::string>& speech_log);
// `available`: the model is served or its file is there; `reported_installed`: the local runtime's own
// answer; `model_id`: the configured chat model, shown as the version of an available one.
StatusItem chat_model_item(bool available, bool reported_installed, bool local_chat_enabled,
                           std::optional<std::string> model_id);
StatusItem asr_model_item(const SpeechSettingsSnapshot& speech, bool local_chat_enabled);
StatusItem local_runtime_item(const LocalRuntimeInstallState& state);
StatusItem runtime_prerequisite_item(std::string_view id, std::string_view label, bool present,
                                     std::string_view missing_detail, std::string_view missing_code, FixAction fix,
                                     std::optional<std::string> version);
// The Vulkan loader the local runtime's GPU back end needs.
bool vulkan_runtime_present();
StatusItem vulkan_item();
// The built-in embedding model: its id as the version when installed, else missing and where its file
// was expected; a warning when its settings file could not be read.
StatusItem embedding_model_item(bool installed, std::optional<std::string> model_id,
                                const std::optional<std::filesystem::path>& expected, bool config_fell_back = false);

// An on-device runtime or model row whose install fix this build would refuse (it pins no SHA-256 digest
// for the download): the detail says so and what to do instead, and the fix, which could only fail, goes.
// Every other item is returned as it is.
StatusItem uninstallable_item(StatusItem item, bool installable, std::string_view instead);

StatusItem model_load_failure_item(StatusItem item, const std::optional<std::string>& excerpt);
// The first file voice input needs whose metadata cannot be read: the chat model and its projector when
// voice input is on and transcribes with the chat model, else the speech model and its projector. A file
// whose path cannot be formed (no data folder) is passed over; none when all are there.
std::optional<std::filesystem::path> missing_speech_model_file(const SpeechSettingsSnapshot& speech,
                                                               const models::LocalModelSpec& chat_model);

// --- agent runtime, account, network ---------------------------------------------------------------

enum class CodexAuthState { not_connected, unreadable, expired, valid };
enum class CloudOutcome { reachable, authorized, auth_rejected, transient, unreachable, timed_out };
enum class UpdateFeedOutcome { reachable, unreachable, timed_out };
enum class AccountState : std::uint8_t { signed_out = 0, signed_in = 1, session_expired = 2, storage_unavailable = 3 };

struct HarnessRecord {
  std::string status{};  // "ready", "missing", "timed_out", "logged_out", ...
  std::optional<std::string> version{};
};
StatusItem harness_detection_item(std::string_view id, std::string_view label, const std::optional<HarnessRecord>& record,
                                  std::optional<std::chrono::milliseconds> age);
StatusItem codex_auth_item(CodexAuthState state);
StatusItem cloud_reachability_item(CloudOutcome outcome);
StatusItem update_feed_item(UpdateFeedOutcome outcome);
StatusItem account_item(AccountState state, bool cloud_rejected_session);

struct RouterStatusSnapshot {
  std::optional<std::string> last_start_error{};
  std::uint16_t port = 0;
  bool listening = false;
  bool ready = false;
};
StatusItem router_item(const RouterStatusSnapshot& snapshot, bool timed_out);
// The router item as a warning when the saved routing strategies could not be read or had presets restored.
StatusItem with_strategy_notice(StatusItem router, const models::routing::StrategyNotice& notice);

struct McpRegistrationOutcome {
  enum class Kind { valid, missing, stale, unverified };
  Kind kind = Kind::unverified;
  std::string registered{};  // with stale
  std::string expected{};    // with stale
  std::string error{};       // with unverified
};
StatusItem mcp_registration_item(const McpRegistrationOutcome& outcome);

// --- providers -------------------------------------------------------------------------------------

enum class ProviderCheckOutcome : std::uint8_t {
  authorized,
  credentials_rejected,
  not_openai_compatible,
  unreachable,
  url_not_allowed
};
std::string_view provider_check_text(ProviderCheckOutcome outcome);
struct ProviderCheckResult {
  std::string provider_id{};
  ProviderCheckOutcome outcome = ProviderCheckOutcome::unreachable;
};
ProviderCheckOutcome overall_provider_outcome(const std::vector<ProviderCheckResult>& results);
StatusItem active_provider_item(const std::vector<ProviderCheckResult>& results, ProviderCheckOutcome overall);
enum class ProviderRegistryState { loaded, corrupt, restored };
StatusItem provider_registry_item(ProviderRegistryState state);

// --- memory, workflows -----------------------------------------------------------------------------

struct VaultLayoutReport {
  bool initialized = false;
  std::vector<std::string> problems{};
};
VaultLayoutReport inspect_vault_layout(const std::filesystem::path& root);
StatusItem vault_layout_item(const VaultLayoutReport& report);

struct BridgeLiveOutcome {
  enum class Kind { not_run, live, failed, timed_out };
  Kind kind = Kind::not_run;
  std::string error{};  // with failed
};
StatusItem memory_bridge_live_item(StatusItem item, const BridgeLiveOutcome& outcome);

struct WorkflowCorpusScan {
  std::vector<std::string> missing{};
  std::vector<std::string> orphaned{};
  std::vector<std::string> unreadable{};
  std::uint64_t scanned = 0;
  bool capped = false;
};
// How the replay reads one workflow.json; a sidecar it refuses counts as missing or invalid.
using WorkflowSidecarCheck = std::function<Status(std::string_view text)>;
// Without `check`, a sidecar needs only the shape a replay starts from (name, recording time, steps).
WorkflowCorpusScan scan_workflow_corpus(const std::filesystem::path& dir, std::size_t limit,
                                        const WorkflowSidecarCheck& check = {});
StatusItem workflow_corpus_item(const WorkflowCorpusScan& scan);

// --- integrations, messaging, voice activity -------------------------------------------------------

StatusItem integration_status_item(std::string_view id, std::string_view label, const nlohmann::json& object,
                                   std::string_view section);
StatusItem google_service_item(std::string_view name, const nlohmann::json& object);
std::vector<StatusItem> channel_status_items(const nlohmann::json& channels);
StatusItem integrations_item(std::string_view id, std::string_view error, std::string_view section);
// The Google status the report uses when its probe does not answer: the error text below and every
// service timed out.
inline constexpr std::string_view kIntegrationProbeTimeoutText = "integration status probe timed out";
nlohmann::json integration_probe_timeout_result();

// The Time machine's audio capture as the report reads it when it builds the audio item.
struct AudioCaptureSnapshot {
  bool active = false;
  bool paused = false;
  std::optional<std::string> device_name{};
  std::optional<std::string> error{};
  bool transcription_degraded = false;
  std::optional<std::string> transcription_error{};
};
StatusItem timeline_audio_item(bool capture_on, const AudioCaptureSnapshot& audio);
// Only while capture is on and transcription is degraded.
std::optional<StatusItem> timeline_transcription_item(bool capture_on, const AudioCaptureSnapshot& audio);

struct VadEnvConfig {
  std::vector<std::string> problems{};
  bool use_onnx = false;
  float threshold = 0.5f;
  bool model_available = false;
};
VadEnvConfig read_vad_env_config();
StatusItem onnx_runtime_item();

}  // namespace tavrin::status
