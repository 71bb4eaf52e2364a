#include "models/routing/snapshot.hpp"

#include <sys/stat.h>

#include <mutex>

#include "models/routing/local_chat.hpp"
#include "platform/account_context.hpp"

namespace tavrin::models::routing {
namespace {

// The current snapshot, and how many times it was forgotten: a load that began before a forget read what
// the save replaced, and is not kept.
struct SnapshotSlot {
  std::shared_ptr<const RoutingSnapshot> current;
  std::uint64_t forgotten = 0;
};
// Held only to copy or swap the pointer.
std::mutex g_snapshot_mutex;
SnapshotSlot g_snapshot;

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

bool registry_still_current(const RoutingSnapshot& snapshot, const providers::ProviderStore& registry) {
  return registry.is(snapshot.registry) && snapshot.registry_writes == registry.writes();
}

bool files_still_current(const RoutingSnapshot& snapshot) {
  return snapshot_profile() == snapshot.profile && stamp_snapshot_files(snapshot.files) == snapshot.stamps;
}

std::int64_t checks_now_ns(const SnapshotChecks& checks) {
  const auto now = checks.clock->monotonic_now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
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

namespace {

// The held snapshot while it is current, else null; `forgotten` and `now_ns` are what it was looked at under.
std::shared_ptr<const RoutingSnapshot> held_if_current(const providers::ProviderStore& registry,
                                                       const SnapshotChecks& checks, std::uint64_t& forgotten,
                                                       std::int64_t& now_ns) {
  std::shared_ptr<const RoutingSnapshot> held;
  {
    std::lock_guard lock(g_snapshot_mutex);
    held = g_snapshot.current;
    forgotten = g_snapshot.forgotten;
  }
  const bool paced = checks.interval > std::chrono::steady_clock::duration::zero();
  now_ns = paced ? checks_now_ns(checks) : 0;
  if (held && registry_still_current(*held, registry)) {
    const auto interval_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(checks.interval).count();
    // A look later than this one (another clock's, or a thread that took its time after a newer read) counts
    // as no look.
    const std::int64_t since = now_ns - held->files_checked_ns.load(std::memory_order_relaxed);
    if (paced && since >= 0 && since < interval_ns) return held;
    if (files_still_current(*held)) {
      if (paced) held->files_checked_ns.store(now_ns, std::memory_order_relaxed);
      return held;
    }
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<const RoutingSnapshot> current_routing_snapshot(const providers::ProviderStore& registry,
                                                                const SnapshotChecks& checks) {
  std::uint64_t forgotten = 0;
  std::int64_t now_ns = 0;
  return held_if_current(registry, checks, forgotten, now_ns);
}

Task<std::shared_ptr<const RoutingSnapshot>> routing_snapshot(providers::ProviderStore& registry,
                                                              SnapshotChecks checks) {
  std::uint64_t forgotten = 0;
  std::int64_t now_ns = 0;
  if (auto held = held_if_current(registry, checks, forgotten, now_ns)) co_return held;

  auto fresh = std::make_shared<RoutingSnapshot>();
  fresh->files_checked_ns.store(now_ns, std::memory_order_relaxed);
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
  // A registry that could not be read this time is not kept: the user's providers are still stored, and
  // the next request reads them as soon as the store answers again, with no save needed to bring them back.
  if (!loaded.read_stored) co_return fresh;
  {
    // A load that raced a later one never replaces what that one read.
    std::lock_guard lock(g_snapshot_mutex);
    const auto& current = g_snapshot.current;
    if (g_snapshot.forgotten == forgotten &&
        (!current || !registry.is(current->registry) || current->registry_writes <= fresh->registry_writes)) {
      g_snapshot.current = fresh;
    }
  }
  co_return fresh;
}

void forget_routing_snapshot() {
  std::lock_guard lock(g_snapshot_mutex);
  g_snapshot.current.reset();
  ++g_snapshot.forgotten;
}

}  // namespace tavrin::models::routing
