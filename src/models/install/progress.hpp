// How installs tell the interface how far they are: "model-install-progress" records, the coarse
// "install-progress" steps of the runtime install command, and the process-wide local-runtime update
// state with its "local-runtime-update" event. Records of the component "runtime_update" never reach
// "model-install-progress": they become `updating` states instead.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::platform::framework {
class AppHandle;
}

namespace tavrin::models::install {

using AppHandle = platform::framework::AppHandle;

inline constexpr std::string_view kModelInstallProgressEvent = "model-install-progress";
inline constexpr std::string_view kInstallProgressEvent = "install-progress";
inline constexpr std::string_view kLocalRuntimeUpdateEvent = "local-runtime-update";
inline constexpr std::string_view kRuntimeUpdateComponent = "runtime_update";

enum class InstallPhase { preparing, verifying, downloading, extracting, finalizing, done, cancelled, error };
std::string_view phase_name(InstallPhase phase);

struct DownloadProgressContext;

struct ModelInstallProgress {
  std::string stage;
  float percent = 0;
  std::string detail;
  std::optional<std::string> component;
  InstallPhase phase = InstallPhase::preparing;
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<double> bytes_per_sec;

  // Percent clamped to 0..100 (NaN stays), phase preparing, no detail, model or byte members.
  static ModelInstallProgress make(std::string component, std::string stage, float percent);
  static ModelInstallProgress for_context(const DownloadProgressContext& context, std::string stage, float percent);
  ModelInstallProgress& with_model(std::optional<std::string> id, std::optional<std::string> name);
};

// The record as the interface gets it, members in their fixed order.
nlohmann::ordered_json to_json(const ModelInstallProgress& progress);
// A 32-bit percent as its shortest decimal that reads back to the same float; null when not finite.
nlohmann::ordered_json percent_json(float percent);

// Sends the record, or for "runtime_update" publishes it as an `updating` state. Emit failures are dropped.
void emit_model_install_progress(ModelInstallProgress progress, const AppHandle& app);
// "install-progress" with {stage, percent, detail}.
void emit_install_progress(const AppHandle& app, std::string_view stage, float percent,
                           std::optional<std::string> detail = std::nullopt);

// The local-runtime update state: idle at process start, never persisted.
struct LocalRuntimeUpdate {
  enum class State { idle, updating, complete, failed };
  State state = State::idle;
  std::string stage;    // updating
  float percent = 0;    // updating
  std::string message;  // failed

  static LocalRuntimeUpdate idle() { return {}; }
  static LocalRuntimeUpdate updating(std::string stage, float percent) {
    return {State::updating, std::move(stage), percent, {}};
  }
  static LocalRuntimeUpdate complete() { return {State::complete, {}, 0, {}}; }
  static LocalRuntimeUpdate failed(std::string message) { return {State::failed, {}, 0, std::move(message)}; }
  friend bool operator==(const LocalRuntimeUpdate&, const LocalRuntimeUpdate&) = default;
};
nlohmann::ordered_json to_json(const LocalRuntimeUpdate& update);

// Where an app keeps its runtime update state. An app that manages none keeps no state: its snapshot is
// idle and a publish is only emitted.
struct RuntimeUpdateRecord {
  std::mutex mutex;
  LocalRuntimeUpdate update = LocalRuntimeUpdate::idle();  // guarded by mutex
};

LocalRuntimeUpdate runtime_update_snapshot(const AppHandle& app);
// Stores the value, then emits "local-runtime-update" with it (so a listener's snapshot already holds it).
void publish_runtime_update(const AppHandle& app, LocalRuntimeUpdate update);
// A `failed` state becomes `complete`; any other stays and nothing is emitted.
void clear_failed_runtime_update(const AppHandle& app);

}  // namespace tavrin::models::install
