// Ownership of the interactive desktop between automations: one exclusive lock on
// <data root>/cache/desktop.lock, taken without waiting and held while the lock file stays open.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "platform/file_lock.hpp"

namespace tavrin::cua {

inline constexpr std::string_view kDesktopBusyText = "Desktop busy: another automation is using the screen";

[[nodiscard]] Result<platform::FileLock> acquire_desktop_lock();

}  // namespace tavrin::cua
