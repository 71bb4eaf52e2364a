// What the automations take from the computer-use desktop and the run executor, handed over by the
// desktop start-up and kept with the application, so that every command's environment reads them.
//
//   auto missing = scheduler::register_automations_startup(app, {.desktop_probe = cua::probe_desktop_state});
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cua/desktop_lock.hpp"
#include "scheduler/commands.hpp"

namespace tavrin::platform::framework {
class AppHandle;
}

namespace tavrin::scheduler {

struct AutomationsRegistrations {
  // The interactive desktop now; without it an "away" run waits for ever (no idle time is ever read).
  std::function<cua::DesktopState()> desktop_probe;
  // Executes an approved run in the background; without it the run ends "error" with "command_unavailable".
  std::function<void(database::app::ScheduledTask task, std::int64_t run_id)> run_executor;
};

// The names `register_automations_startup` gives the members of the record.
inline constexpr std::string_view kDesktopProbeSeam = "the automations' desktop probe";
inline constexpr std::string_view kRunExecutorSeam = "the automation run executor";

// The record as the application keeps it.
struct AutomationServices {
  std::mutex mutex;
  AutomationsRegistrations registrations;  // guarded by mutex
};

// The probe's answer as the desktop gate reads it.
DesktopState desktop_state_of(const cua::DesktopState& probed);

// Keeps every member that is given with `app` (replacing what an earlier call gave) and answers the names
// of those left out.
std::vector<std::string> register_automations_startup(const platform::framework::AppHandle& app,
                                                      AutomationsRegistrations registrations);

}  // namespace tavrin::scheduler
