// On-device speech recognition's settings and state: the account's `asr.json` (Voice Input on or off,
// the speech source, the language), the dedicated model's files, who else wants the speech server
// (dictation sessions, meeting transcription), the health probe of a speech or chat server and the
// status record the interface shows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/routing/mod.hpp"

namespace tavrin::models::asr {

enum class AsrModel { chat_model, qwen3_asr };

// "chat-model" or "qwen3-asr".
std::string_view asr_model_wire_name(AsrModel model);

struct AsrConfig {
  bool enabled = false;
  AsrModel model = AsrModel::qwen3_asr;
  std::string language = "auto";
  friend bool operator==(const AsrConfig&, const AsrConfig&) = default;
};

inline std::string default_asr_language() { return "auto"; }

// `asr.json` in the signed-in account's profile folder, or the account lookup's failure.
[[nodiscard]] Result<std::filesystem::path> asr_config_path();
// Never fails: anything missing or unreadable gives the defaults (Voice Input off).
AsrConfig load_asr_config();
// The record parsed from a JSON object (members in any order, unknown ones ignored, missing ones
// defaulted) or array (the three values in order).
[[nodiscard]] Result<AsrConfig> parse_asr_config(std::string_view text);
// Failures: the account lookup's text, "create asr config dir: ...", "serialize asr config: ...",
// "write <path>: ...".
[[nodiscard]] Status save_asr_config(const AsrConfig& config);

// <app data root>/models/asr/Qwen3-ASR-0.6B-bf16.gguf and its projector.
std::optional<std::filesystem::path> asr_model_path();
std::optional<std::filesystem::path> asr_mmproj_path();
// Whether the source's model files are on disk (for the chat model: its file and its projector).
bool asr_model_present(AsrModel model);

enum class LocalServerState { up, loading, down };
// "up", "loading", "down".
std::string_view local_server_state_name(LocalServerState state);
// GET https://127.0.0.1:<port>/health through the local client, without the key: 2xx up, 503 loading,
// anything else (or nothing within `limit`) down.
Task<LocalServerState> probe_local_health(std::uint16_t port, std::chrono::milliseconds limit);
// The same GET of "/health" at `origin` ("https://127.0.0.1:<port>", or "http://..." for a plain endpoint).
Task<LocalServerState> probe_endpoint_health(std::string origin, std::chrono::milliseconds limit);
// The speech server (dedicated) or the chat server.
Task<LocalServerState> probe_asr_server(std::chrono::milliseconds limit, bool dedicated);

// One probe: true only when the server answers 2xx.
Task<bool> asr_server_healthy(std::chrono::milliseconds limit, bool dedicated);
// What one readiness probe is; tests put a scripted one in.
using ReadinessProbe = std::function<Task<bool>(std::chrono::milliseconds limit, bool dedicated)>;
// The chat model's server is probed once; the dedicated speech server until it answers or the
// readiness time (`timings.asr_readiness`) has passed, 0.8 s per probe and `timings.asr_readiness_pause`
// between them. The deadline is looked at only after a failed probe.
Task<bool> wait_for_asr_ready(bool dedicated, model_supervisor::SupervisorTimings timings, ReadinessProbe probe = {});
// The routing state's server waits.
Task<model_supervisor::SupervisorTimings> local_server_timings(routing::SharedRoutingState state);
// The routing state's speech record (who besides Voice Input wants the speech server, the gate, the alerts).
Task<std::shared_ptr<SpeechState>> routing_speech(routing::SharedRoutingState state);

// {"enabled","language","chat_model_available","qwen3_asr_installed","qwen3_asr_running",
//  "qwen3_asr_state","active_model"} in that order.
Task<nlohmann::ordered_json> asr_status(routing::SharedRoutingState state);
// Voice Input on and the configured source's files present. Touches the disk: not on runtime threads.
bool speech_transcription_available();

}  // namespace tavrin::models::asr
