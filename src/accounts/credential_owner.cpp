#include "accounts/credential_owner.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/files.hpp"
#include "core/log.hpp"
#include "platform/account_context.hpp"
#include "platform/file_lock.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::accounts {

using platform::app_data_root;
using platform::is_valid_user_id;

namespace {

std::mutex g_owner_mutex;
bool g_owner_tried = false;                      // guarded by g_owner_mutex
std::optional<platform::FileLock> g_owner_lock;  // guarded by g_owner_mutex; held until the process ends
std::optional<bool> g_owner_for_testing;         // guarded by g_owner_mutex

}  // namespace

Status init_credential_owner(std::chrono::milliseconds wait) {
  std::lock_guard lock(g_owner_mutex);
  if (g_owner_tried) return fail("Personal credential owner already initialized");
  g_owner_tried = true;
  auto root = app_data_root();
  if (!root) return fail("Could not locate account storage");
  TAVRIN_RETURN_IF_ERROR(ensure_private_dir(*root));
  const auto path = *root / "personal-cloud-owner.lock";
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    TAVRIN_ASSIGN_OR_RETURN(auto taken, platform::FileLock::try_acquire(path, platform::LockOpen::create));
    if (taken) {
      g_owner_lock.emplace(std::move(*taken));
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("Another Tavrin process owns personal cloud access");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool is_credential_owner() noexcept {
  std::lock_guard lock(g_owner_mutex);
  return g_owner_for_testing.value_or(g_owner_lock.has_value());
}

void set_credential_owner_for_testing(std::optional<bool> owner) noexcept {
  std::lock_guard lock(g_owner_mutex);
  g_owner_for_testing = owner;
}

Task<void> sign_out_personal() {
  // Only the owner may touch the session, and only a sign-out already under way is finished here.
  if (!is_credential_owner()) co_return;
  auto root = app_data_root();
  if (!root) co_return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*root / "pending-personal-clear", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (!is_valid_user_id(id)) continue;
    log_warn("accounts", "the pending sign-out of {} cannot be finished yet; it stays pending", id);
  }
}

Task<void> recover_pending_sign_in_state() { co_return; }

}  // namespace tavrin::accounts
