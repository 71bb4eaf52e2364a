// What the automations take from the computer-use desktop and the run executor, handed over by the
// desktop start-up and kept with the application, so that every command's environment reads them.
//
//   auto missing = scheduler::register_automations_startup(app, {.desktop_probe = cua::probe_desktop_state});
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cua/desktop_lock.hpp"
#include "scheduler/commands.hpp"
#include "scheduler/services.hpp"

namespace tavrin::platform::framework {
class AppHandle;
}

namespace tavrin::scheduler {

struct AutomationsRegistrations {
  // The interactive desktop now; without it an "away" run waits for ever (no idle time is ever read).
  std::function<cua::DesktopState()> desktop_probe;
  // Executes an approved run in the background; without it the run executes with nothing but the database.
  std::function<void(database::app::ScheduledTask task, std::int64_t run_id)> run_executor;
  // The operating-system notification (title, body) and the main window's focus: the desktop shell's.
  std::function<void(std::string title, std::string body)> notify = {};
  std::function<std::optional<bool>()> main_window_focused = {};
  // The agent runtime's unattended turn, the channels' Telegram home chat and the runtime's failure classes.
  PromptRunner run_prompt = {};
  TelegramSender send_telegram = {};
  std::function<std::string(std::string_view failure)> failure_type = {};
  // Rebuilds the tray's menu, whose items follow a workflow run's hold on the desktop: the desktop shell's.
  std::function<void()> refresh_tray = {};
};

// The names `register_automations_startup` gives the members of the record.
inline constexpr std::string_view kDesktopProbeSeam = "the automations' desktop probe";
inline constexpr std::string_view kRunExecutorSeam = "the automation run executor";
inline constexpr std::string_view kRunNotifierSeam = "the automation run notifier";
inline constexpr std::string_view kMainWindowFocusSeam = "the automations' main window focus";
inline constexpr std::string_view kPromptRunnerSeam = "the automations' unattended agent turn";
inline constexpr std::string_view kTelegramSenderSeam = "the automations' Telegram delivery";
inline constexpr std::string_view kFailureTypeSeam = "the automations' failure classes";
inline constexpr std::string_view kTrayRefreshSeam = "the automations' tray menu";

// The record as the application keeps it.
struct AutomationServices {
  std::mutex mutex;
  AutomationsRegistrations registrations;  // guarded by mutex
  // Opened by the scheduler's start-up once its repair of unfinished runs committed or failed.
  std::shared_ptr<StartupLatch> repair_latch = std::make_shared<StartupLatch>();
  // Set by the program's exit before it stops the agent runtime and the replays that runs use.
  std::shared_ptr<std::atomic<bool>> exiting = std::make_shared<std::atomic<bool>>(false);
};

// The probe's answer as the desktop gate reads it.
DesktopState desktop_state_of(const cua::DesktopState& probed);

// Keeps every member that is given with `app` (replacing what an earlier call gave) and answers the names
// of those left out.
std::vector<std::string> register_automations_startup(const platform::framework::AppHandle& app,
                                                      AutomationsRegistrations registrations);

}  // namespace tavrin::scheduler
