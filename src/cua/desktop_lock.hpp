// Ownership of the interactive desktop between automations: one exclusive lock on
// <data root>/cache/desktop.lock, taken without waiting and held while the lock file stays open, and the
// readiness probe that says whether an automation could use the screen now.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "platform/desktop_session.hpp"
#include "platform/file_lock.hpp"

namespace tavrin::cua {

inline constexpr std::string_view kDesktopBusyText = "Desktop busy: another automation is using the screen";
inline constexpr std::string_view kScreenUnavailableText = "The computer is locked or its screen is unavailable";

[[nodiscard]] Result<platform::FileLock> acquire_desktop_lock();

struct DesktopState {
  bool available = false;
  std::uint64_t idle_seconds = 0;
  bool busy = false;
  std::optional<std::string> reason;
  friend bool operator==(const DesktopState&, const DesktopState&) = default;
};

// Whether the session's desktop is unlocked and how long the user has been idle; none: the real session.
using InputDesktopProbe = std::function<platform::InputDesktop()>;

// Never fails; any lock it could take is released before it returns.
DesktopState probe_desktop_state(const InputDesktopProbe& input_desktop);
// {"available", "idleSeconds", "busy", "reason"} in this order, `reason` null when absent.
nlohmann::ordered_json desktop_state_json(const DesktopState& state);
// None when ready; else "Screen unavailable: <reason or 'The desktop cannot be used'>", the busy text, or (with `require_idle` and under
// 600 idle seconds) "Waiting until you are away from the computer".
std::optional<std::string> check_desktop_ready(const DesktopState& state, bool require_idle);

}  // namespace tavrin::cua
