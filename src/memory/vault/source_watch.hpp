// Source watchers: folders outside the vault that `sources.yaml` declares with kind folder and trigger
// watch feed the vault's raw event log, one "file" event per changed path. The declarations are read
// once, at memory start-up. Health goes to the one status cell memory-source-watchers that all sources
// share; a source's watches are capped, so a declared home folder cannot use up the user's watches.
//
//   SourceWatches sources = watch_sources(executor, vault.root);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "memory/vault/raw_log.hpp"
#include "memory/vault/watcher.hpp"

namespace tavrin::memory::vault {

inline constexpr std::string_view kSourceWatchersCell = "memory-source-watchers";
inline constexpr std::size_t kMaxSourceWatches = 4096;

struct SourceWatchOptions {
  WatcherTimings timings = {};
  std::size_t max_watches = kMaxSourceWatches;  // folders watched per source, its own included
};

// A leading "~/" replaced by the user's home folder (when known); any other text as it is.
std::filesystem::path expand_home_path(std::string_view text);

// The raw event of one changed path of source `id`: kind "file", the path in `text` and behind
// "file://" in `ref`.
LogEvent source_file_event(std::string_view id, const std::filesystem::path& path, std::int64_t ts_ns);

// One source's task: every delivered path appended to the raw log in `log_folder`, heartbeats between.
[[nodiscard]] Task<Status> watch_source_folder(std::string id, std::filesystem::path log_folder, ChangeQueue queue,
                                               std::unique_ptr<platform::FolderWatcher> watcher, WatcherTimings timings);

// What watch_sources started: the tasks, and whether the declarations hold a folder-watch source (none:
// they could not be loaded).
struct SourceWatches {
  std::vector<WatchTask> tasks;
  std::optional<bool> configured;
};

// Loads the declarations of `vault_root` and starts a watcher and a task for each usable folder-watch
// source. Failures go to the status cell and standard error only.
SourceWatches watch_sources(const Executor& executor, const std::filesystem::path& vault_root,
                            SourceWatchOptions options = {});

}  // namespace tavrin::memory::vault
