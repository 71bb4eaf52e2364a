#include "accounts/credential_owner.hpp"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/files.hpp"
#include "platform/file_lock.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::accounts {

using platform::app_data_root;

Status CredentialOwner::init(std::chrono::milliseconds wait) {
  if (held()) return fail("Personal credential owner already initialized");
  auto root = app_data_root();
  if (!root) return fail("Account storage unavailable");
  // A data folder kept elsewhere through a link of its own holds the lock where the link leads, so every
  // process meets on the same file.
  auto folder = ensure_private_dir_through_link(*root);
  if (!folder) return fail("Cannot open personal credential owner");
  const auto path = *folder / "personal-cloud-owner.lock";
  // Never truncated, written or deleted: only its lock matters.
  Result<platform::UniqueFd> opened = platform::open_lock_file(path, platform::LockOpen::create);
  if (!opened) return fail("Cannot open personal credential owner");
  platform::UniqueFd file = std::move(*opened);
  const auto deadline = clock_->monotonic_now() + wait;
  while (true) {
    auto taken = platform::try_lock_exclusive(file.get());
    if (!taken) return fail("Cannot lock personal credential storage");
    if (*taken) break;
    const auto now = clock_->monotonic_now();
    if (now >= deadline) return fail("Another Tavrin process owns personal cloud access");
    // The previous desktop process may still be exiting: its lock goes with it.
    const auto delay = std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), timings_.retry_delay);
    if (timings_.sleep) {
      timings_.sleep(delay);
    } else {
      std::this_thread::sleep_for(delay);
    }
  }
  std::lock_guard lock(mutex_);
  if (file_) return fail("Personal credential owner already initialized");
  file_.emplace(std::move(file));
  return {};
}

bool CredentialOwner::held() const noexcept {
  std::lock_guard lock(mutex_);
  return file_.has_value();
}

bool is_credential_owner(const std::shared_ptr<const CredentialOwner>& owner) noexcept {
  return owner && owner->held();
}

}  // namespace tavrin::accounts
