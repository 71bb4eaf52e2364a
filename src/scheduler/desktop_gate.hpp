// Whether an automation run may take the desktop now: start, wait (a busy desktop, or an "away" task
// whose user is still at the computer) or skip the occurrence (the screen cannot be used).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::database::app {
struct ScheduledTask;
}

namespace tavrin::scheduler {

// What the desktop looks like to an automation that wants it.
struct DesktopState {
  bool available = true;                  // the normal, unlocked input desktop
  std::int64_t idle_seconds = 0;          // since the last user input
  bool busy = false;                      // another automation holds desktop ownership
  std::optional<std::string> reason = std::nullopt;  // why the desktop is unavailable, when known
  friend bool operator==(const DesktopState&, const DesktopState&) = default;
};

struct RunGate {
  enum Kind { proceed, defer, skip } kind = proceed;
  std::string reason;
};

inline constexpr std::string_view kDesktopBusyDefer = "Desktop is busy; retrying in 5 minutes";
inline constexpr std::string_view kAwayIdleDefer = "Waiting for 10 minutes of inactivity; checking again in 5 minutes";

// Whether the automation may start now (manual: started by the user). A manual prompt run proceeds
// without looking at `desktop`, so its caller need not probe the desktop for it and passes the default.
RunGate check_run_desktop_policy(const database::app::ScheduledTask& task, bool manual, const DesktopState& desktop);

}  // namespace tavrin::scheduler
