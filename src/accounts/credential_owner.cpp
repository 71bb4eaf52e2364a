#include "accounts/credential_owner.hpp"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/files.hpp"
#include "core/log.hpp"
#include "platform/account_context.hpp"
#include "platform/file_lock.hpp"
#include "platform/unique_fd.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::accounts {

using platform::app_data_root;

namespace {

std::mutex g_owner_mutex;
std::optional<platform::UniqueFd> g_owner_file;  // guarded by g_owner_mutex; set once, held until exit
std::optional<bool> g_owner_for_testing;        // guarded by g_owner_mutex

bool owner_set() {
  std::lock_guard lock(g_owner_mutex);
  return g_owner_file.has_value();
}

}  // namespace

Status init_credential_owner(std::chrono::milliseconds wait) {
  if (owner_set()) return fail("Personal credential owner already initialized");
  auto root = app_data_root();
  if (!root) return fail("Account storage unavailable");
  if (!ensure_private_dir(*root)) return fail("Cannot open personal credential owner");
  const auto path = *root / "personal-cloud-owner.lock";
  // Never truncated, written or deleted: only its lock matters.
  platform::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return fail("Cannot open personal credential owner");
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto taken = platform::try_lock_exclusive(file.get());
    if (!taken) return fail("Cannot lock personal credential storage");
    if (*taken) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("Another Tavrin process owns personal cloud access");
    // The previous desktop process may still be exiting: its lock goes with it.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                               std::chrono::milliseconds(50)));
  }
  std::lock_guard lock(g_owner_mutex);
  if (g_owner_file) return fail("Personal credential owner already initialized");
  g_owner_file.emplace(std::move(file));
  return {};
}

bool is_credential_owner() noexcept {
  std::lock_guard lock(g_owner_mutex);
  return g_owner_for_testing.value_or(g_owner_file.has_value());
}

void set_credential_owner_for_testing(std::optional<bool> owner) noexcept {
  std::lock_guard lock(g_owner_mutex);
  g_owner_for_testing = owner;
}


}  // namespace tavrin::accounts
