// The desktop process's start-up setup sequence, run once on the main thread before the event loop
// delivers its first event: accounts, pending Time machine deletion, computer-use policy, file logging,
// analytics, window size and zoom, launch arguments, the capture pause, the tray and the background
// tasks. Every step logs its own failure and the sequence goes on; only a logger that cannot be set up
// at all ends it. Steps whose subsystem is not built yet log that they are not available.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

[[nodiscard]] Status run_setup_sequence(const platform::framework::AppHandle& app);

// Problems the process met before its log was open (an extra CA file it set aside), kept with the
// application and written to the log once file logging is ready.
struct StartupNotices {
  std::vector<std::string> errors;
};

// Checks TAVRIN_EXTRA_CA_FILE before anything makes an HTTP client: when the file cannot be used, the
// variable is removed from the process's environment (clients and the agent runtime then trust the
// system's certificates only) and the problem is returned, said for the user. Call it before any thread
// starts.
std::optional<std::string> set_aside_unusable_extra_ca_file();

// Removes each path with everything below it; one "<path>: <error>" per path that could not be removed,
// in input order.
std::vector<std::string> remove_paths(const std::vector<std::filesystem::path>& paths);

// <profile>/timeline of the signed-in account.
[[nodiscard]] Result<std::filesystem::path> timeline_dir();

struct TimelineDeletionOutcome {
  enum class Kind { nothing_pending, completed, partly_completed };
  Kind kind = Kind::nothing_pending;
  std::vector<std::filesystem::path> detached;  // partly completed: the folders tried
  std::vector<std::string> failures;            // partly completed: one text per folder left
};

// Finishes a requested deletion of the signed-in account's Time machine data: the live `data` folder is
// detached (renamed "data.deleting-<pid>-<ns>") while the request marker exists, the marker goes only
// after that, then every detached folder is removed.
// The detached folder is named by `clock`'s time.
[[nodiscard]] Result<TimelineDeletionOutcome> complete_pending_timeline_deletion(const Clock& clock = real_clock());
// The start-up's log line for an outcome (empty when there is nothing to say).
std::string timeline_deletion_log_line(const Result<TimelineDeletionOutcome>& outcome);

// Makes this program the handler of .tavrinworkflow files in the user's XDG folders (MIME package,
// desktop entry, default application); a failure is logged and start-up goes on.
void register_workflow_bundle_type();
// Imports the workflow bundles named on a command line (already filtered to the bundle extension).
void import_workflow_bundles(const platform::framework::AppHandle& app, const std::vector<std::filesystem::path>& paths);
// The launch arguments that name workflow bundles (extension compared without letter case), in order.
std::vector<std::filesystem::path> workflow_bundle_args(const std::vector<std::string>& args);
// Acts on a command line (program path first) as on the launch arguments: the sign-in callback link
// and the workflow bundles named in it.
void act_on_launch_args(const platform::framework::AppHandle& app, const std::vector<std::string>& args);
// Takes the whole list of imported-workflow records of the app and leaves it empty.
std::vector<nlohmann::ordered_json> take_pending_workflow_imports(const platform::framework::AppHandle& app);

}  // namespace tavrin::app
