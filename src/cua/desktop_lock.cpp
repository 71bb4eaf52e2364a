#include "cua/desktop_lock.hpp"

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::cua {

Result<platform::FileLock> acquire_desktop_lock() {
  auto root = platform::app_data_root();
  if (!root) return fail("Desktop ownership directory is unavailable");
  const auto dir = *root / "cache";
  if (auto made = ensure_private_dir(dir); !made) return fail(made.error().what());
  auto taken = platform::FileLock::try_acquire(dir / "desktop.lock", platform::LockOpen::create);
  if (!taken) return fail("Desktop ownership is unavailable: " + taken.error().what());
  if (!*taken) return fail(std::string(kDesktopBusyText));
  return std::move(**taken);
}

DesktopState probe_desktop_state(const InputDesktopProbe& input_desktop) {
  const platform::InputDesktop desktop = input_desktop ? input_desktop() : platform::read_input_desktop();
  DesktopState state;
  state.idle_seconds = desktop.idle_seconds;
  std::optional<std::string> lock_error;
  {
    // Only tested: a lock taken here goes at the end of this block.
    auto lock = acquire_desktop_lock();
    if (!lock) lock_error = lock.error().what();
  }
  state.busy = lock_error == kDesktopBusyText;
  if (!desktop.unlocked) {
    state.available = false;
    state.reason = std::string(kScreenUnavailableText);
  } else if (!lock_error || state.busy) {
    state.available = true;
    state.reason = lock_error;
  } else {
    state.available = false;
    state.reason = lock_error;
  }
  return state;
}

nlohmann::ordered_json desktop_state_json(const DesktopState& state) {
  nlohmann::ordered_json out;
  out["available"] = state.available;
  out["idleSeconds"] = state.idle_seconds;
  out["busy"] = state.busy;
  out["reason"] = state.reason ? nlohmann::ordered_json(*state.reason) : nlohmann::ordered_json(nullptr);
  return out;
}

std::optional<std::string> check_desktop_ready(const DesktopState& state, bool require_idle) {
  if (!state.available) {
    return "Screen unavailable: " + state.reason.value_or("The desktop cannot be used");
  }
  if (state.busy) return std::string(kDesktopBusyText);
  if (require_idle && state.idle_seconds < 600) return std::string("Waiting until you are away from the computer");
  return std::nullopt;
}

}  // namespace tavrin::cua
