// The local llama.cpp runtime: one pinned release kept in <app data root>/llama, installed from its
// digest-checked archive into a staging folder, proven to start, and exchanged with the live folder in
// one atomic step (a crash at any point leaves either the previous runtime or the complete new one under
// the runtime name). Also the automatic update of an outdated runtime and the commands that install,
// retry and report it.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/install/download.hpp"
#include "models/install/progress.hpp"

namespace tavrin::models::install {

inline constexpr std::string_view kRuntimeVersionReceipt = "llama-server.version";
inline constexpr std::string_view kRuntimeDigestReceipt = ".tavrin-archive-sha256";
inline constexpr std::string_view kNoAppDataText = "Could not resolve the local application data directory";
inline constexpr std::string_view kRuntimeRemovedText = "The local AI runtime was removed. Install it in System Status.";

// <app data root>/llama; none without an app data root.
std::optional<std::filesystem::path> runtime_folder();
// <runtime folder>/llama-server.
std::optional<std::filesystem::path> runtime_exe_path();

// The server program is a file there, and both receipts (trimmed) name the archive digest `expected` and the
// pinned build.
bool runtime_install_verified(const std::filesystem::path& folder, std::string_view expected);
// The server program is there but the runtime is not the verified pinned build.
bool outdated_runtime_present(const std::filesystem::path& folder, std::string_view expected);

// Runs `<path> --version` with a clean environment and waits for exit code 0 (within the validation
// time-out). Failures: "run staged <label>: ...", "<label> validation timed out",
// "staged <label> failed validation with exit code: N: <stderr>".
[[nodiscard]] Task<Status> validate_runtime_executable(std::filesystem::path path, std::string label,
                                                       std::chrono::milliseconds limit = InstallTimings{}.validation_timeout,
                                                       std::shared_ptr<const Clock> clock = shared_real_clock());
// rename(2), tried once per retry delay; "rename <from> to <to>: <last error>" after the last.
[[nodiscard]] Task<Status> rename_with_retries(std::filesystem::path from, std::filesystem::path to,
                                               std::vector<std::chrono::milliseconds> delays = InstallTimings{}.rename_retry_delays);
// Exchanges the staged folder with the runtime folder, checks the new server and rolls back on failure;
// waits as `timings` say.
[[nodiscard]] Task<Status> swap_runtime_folder(std::filesystem::path staged, std::filesystem::path runtime,
                                               InstallTimings timings = {});

struct RuntimeInstallRequest {
  DownloadProgressContext progress;
  float percent_base = 0;
  float percent_span = 100;
  bool force = false;
};
[[nodiscard]] Task<Status> install_local_runtime(AppHandle app, RuntimeInstallRequest request);
// Checks the system prerequisites in order, each within its share of the progress bar (base, span), then
// installs the runtime as `runtime` says; the first failure ends it.
[[nodiscard]] Task<Status> ensure_prerequisites_and_runtime(AppHandle app, std::filesystem::path cache_dir,
                                                            std::array<std::pair<float, float>, 2> prerequisite_shares,
                                                            RuntimeInstallRequest runtime);

// Reinstalls an installed but outdated runtime; forced, a missing runtime is an error and an earlier
// failure is retried. Takes the installer lock itself.
[[nodiscard]] Task<Status> ensure_runtime_current(AppHandle app, bool forced);
// The "model_changed" properties of a runtime upgrade's outcome: action, model kind, outcome and, for a
// failure, its analytics failure category.
nlohmann::json runtime_install_event(const Status& outcome);
// The upgrade's states as the web interface sees them: updating with a stage and a percentage; complete
// for a success, failed with the failure's text otherwise.
void publish_runtime_progress(const AppHandle& app, std::string_view stage, float percent);
void finish_runtime_update(const AppHandle& app, const Status& outcome);

// The desktop commands.
[[nodiscard]] Task<Status> retry_local_runtime_update(AppHandle app);
[[nodiscard]] Task<Status> install_runtime(AppHandle app);

// The "Setup failed" record of a failed runtime install command, or nothing without an error.
std::optional<ModelInstallProgress> setup_failed_progress(const DownloadProgressContext& subject,
                                                          const std::optional<std::string>& error);

}  // namespace tavrin::models::install
