#include "cua/desktop_lock.hpp"

#include <charconv>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::cua {

namespace {
namespace desktop_lock_impl {

// The system's own text for a failed call on the folder or the lock file; a refusal of the checks around
// them (a link, another owner, no regular file) keeps its sentence.
std::string system_text(const Error& error) {
  const std::string_view code = error.code();
  int number = 0;
  if (code.starts_with("errno:")) {
    const auto digits = code.substr(6);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec == std::errc() && end == digits.data() + digits.size()) return std::generic_category().message(number);
  }
  return error.what();
}

}  // namespace desktop_lock_impl
}  // namespace

using namespace desktop_lock_impl;

Result<platform::FileLock> acquire_desktop_lock() {
  auto root = platform::app_data_root();
  if (!root) return fail("Desktop ownership directory is unavailable");
  const auto dir = *root / "cache";
  if (auto made = ensure_private_dir(dir); !made) return fail(system_text(made.error()));
  auto taken = platform::FileLock::try_acquire(dir / "desktop.lock", platform::LockOpen::create);
  if (!taken) return fail("Desktop ownership is unavailable: " + system_text(taken.error()));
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
