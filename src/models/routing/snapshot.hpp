// What every routed request reads about the installation, held in memory: the provider records, the
// strategies, the On-device AI switch and the account's active on-device chat model, as one immutable
// snapshot behind a shared pointer. A request takes the current snapshot and keeps it for its whole
// routing step; a change swaps in a new one. The registry lives in the app database and only this process
// writes it, so the snapshot is read again once the registry counts a write; this process's own saves of
// the profile files forget the snapshot; the files may also be written by another process, so a request
// compares their identity (inode, size, change time) with the snapshot's, every request or, for the
// gateway, at most once per interval.
//
//   std::shared_ptr<const RoutingSnapshot> snapshot = co_await routing_snapshot(registry);
//   context.providers = snapshot->providers;
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "models/chat_models.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/strategy.hpp"

namespace tavrin::models::routing {

// The identity of one file as the snapshot read it; a missing file has one too.
struct FileStamp {
  bool present = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp stamp_file(const std::optional<std::filesystem::path>& path);

struct RoutingSnapshot {
  std::vector<providers::Provider> providers;
  std::vector<ComplexityStrategy> strategies;
  bool local_chat_enabled = false;
  LocalModelSpec active_chat_model;  // the account's choice; a running chat server's model goes first
  // What it was read from: the account's profile folder (none without an account), and in it
  // strategies.json, local-chat.json and model.txt.
  std::optional<std::filesystem::path> profile;
  std::array<std::optional<std::filesystem::path>, 3> files;
  std::array<FileStamp, 3> stamps;
  // The registry it was read from, and that registry's write count before the read.
  std::weak_ptr<const void> registry;
  std::uint64_t registry_writes = 0;
  // When the profile folder and files were last found as read, on the checks' clock (nanoseconds).
  mutable std::atomic<std::int64_t> files_checked_ns{0};
};

// How often requests look at the profile folder and files again: at most once per `interval` (zero: every
// request), on the monotonic reading of `clock` (its owner's, which outlives the request). A plain pointer:
// the record is a coroutine's default argument, which GCC 12 destroys twice.
struct SnapshotChecks {
  std::chrono::steady_clock::duration interval{};
  const tavrin::Clock* clock = &real_clock();
};

// The current snapshot of `registry`, read again when there is none, it was forgotten, the registry was
// written, or (when `checks` let this request look) the profile folder changed (another account or data
// root) or one of its files did.
Task<std::shared_ptr<const RoutingSnapshot>> routing_snapshot(providers::ProviderStore& registry,
                                                              SnapshotChecks checks = {});
// The same without a coroutine when the held snapshot is current, as it is for most requests; null when
// routing_snapshot has to read again.
std::shared_ptr<const RoutingSnapshot> current_routing_snapshot(const providers::ProviderStore& registry,
                                                                const SnapshotChecks& checks = {});

// Drops the current snapshot, so that the next request reads everything again: called by this process's
// saves of the profile files.
void forget_routing_snapshot();

}  // namespace tavrin::models::routing
