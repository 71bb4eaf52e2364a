#include "cua/desktop_lock.hpp"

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

}  // namespace tavrin::cua
