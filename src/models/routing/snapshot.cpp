#include "models/routing/snapshot.hpp"

#include <sys/stat.h>

#include <mutex>

#include "models/routing/local_chat.hpp"
#include "platform/account_context.hpp"

namespace tavrin::models::routing {
namespace {

// Held only to copy or swap the pointer.
std::mutex g_snapshot_mutex;
std::shared_ptr<const RoutingSnapshot> g_snapshot;

std::array<FileStamp, 3> stamp_snapshot_files(const std::array<std::optional<std::filesystem::path>, 3>& files) {
  return {stamp_file(files[0]), stamp_file(files[1]), stamp_file(files[2])};
}

std::optional<std::filesystem::path> snapshot_profile() {
  auto account = platform::current_account_id();
  if (!account) return std::nullopt;
  auto profile = platform::profile_dir_for_user(*account);
  if (!profile) return std::nullopt;
  return std::move(*profile);
}

bool snapshot_still_current(const RoutingSnapshot& snapshot, const providers::ProviderStore& registry) {
  return snapshot.registry == registry.identity() && snapshot.registry_writes == registry.writes() &&
         snapshot_profile() == snapshot.profile && stamp_snapshot_files(snapshot.files) == snapshot.stamps;
}

}  // namespace

FileStamp stamp_file(const std::optional<std::filesystem::path>& path) {
  FileStamp stamp;
  struct stat info {};
  if (!path || ::stat(path->c_str(), &info) != 0) return stamp;
  stamp.present = true;
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size = static_cast<std::int64_t>(info.st_size);
  stamp.changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  return stamp;
}

Task<std::shared_ptr<const RoutingSnapshot>> routing_snapshot(providers::ProviderStore& registry) {
  std::shared_ptr<const RoutingSnapshot> held;
  {
    std::lock_guard lock(g_snapshot_mutex);
    held = g_snapshot;
  }
  if (held && snapshot_still_current(*held, registry)) co_return held;

  auto fresh = std::make_shared<RoutingSnapshot>();
  fresh->registry = registry.identity();
  // Counted before the read: a write that races it leaves the snapshot stale at once.
  fresh->registry_writes = registry.writes();
  fresh->profile = snapshot_profile();
  fresh->files = {strategies_path(), local_chat_config_path(), active_chat_model_path()};
  providers::ProviderRegistry loaded = co_await registry.load_registry();
  fresh->providers = std::move(loaded.file.providers);
  fresh->strategies = load_strategies().strategies;
  fresh->local_chat_enabled = local_chat_enabled();
  fresh->active_chat_model = active_chat_model();
  // Stamped after the reads, which may have repaired a file themselves.
  fresh->stamps = stamp_snapshot_files(fresh->files);
  {
    // A load that raced a later one never replaces what that one read.
    std::lock_guard lock(g_snapshot_mutex);
    if (!g_snapshot || g_snapshot->registry != fresh->registry ||
        g_snapshot->registry_writes <= fresh->registry_writes) {
      g_snapshot = fresh;
    }
  }
  co_return fresh;
}

}  // namespace tavrin::models::routing
