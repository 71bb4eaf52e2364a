#include "memory/vault/source_watch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "memory/vault/layout.hpp"
#include "platform/folder_watch.hpp"
#include "platform/known_folders.hpp"
#include "status_cells/cells.hpp"
#include "status_cells/watcher_forwarding.hpp"

namespace tavrin::memory::vault {

namespace fs = std::filesystem;

namespace source_watch_impl {

// A source skipped at start: its error on the cell, its line on standard error.
void refuse(const std::string& status_text, const std::string& line) {
  status::record_status_error(kSourceWatchersCell, status_text);
  print_stderr_line(line);
}

std::int64_t now_ns(const tavrin::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.system_now().time_since_epoch()).count();
}

// The watcher and task of one source; false when the source could not start.
bool start_source(const Executor& executor, const Source& source, const fs::path& log_folder,
                  const SourceWatchOptions& options, std::vector<WatchTask>& tasks) {
  if (!source.path) {
    refuse("source " + source.id + " is missing its path", "memory watcher: source " + source.id + " missing path");
    return false;
  }
  const fs::path folder = expand_home_path(*source.path);
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) {
    refuse("source " + source.id + " path " + folder.string() + " does not exist",
           "memory watcher: source " + source.id + " path " + folder.string() + " does not exist; skipping");
    return false;
  }
  ChangeQueue queue;
  platform::FolderWatchOptions watch_options{.quiet = options.timings.quiet, .max_watches = options.max_watches};
  status::PathBatchSink sink = [queue](std::vector<fs::path> paths) { queue.push(ChangeBatch{std::move(paths)}); };
  auto on_changes = [sink](platform::FolderChanges changes) {
    status::forward_watcher_events(kSourceWatchersCell, sink, std::move(changes.paths));
  };
  auto on_error = [sink](const Error& error) {
    status::forward_watcher_events(kSourceWatchersCell, sink, std::unexpected(error));
  };
  auto watcher = platform::FolderWatcher::create(std::move(watch_options), on_changes, on_error);
  if (!watcher) {
    refuse(watcher.error().what(), "memory watcher: debouncer for " + source.id + ": " + watcher.error().what());
    return false;
  }
  Result<platform::FolderWatchStart> watched = (*watcher)->watch(folder);
  if (!watched) {
    refuse(watched.error().what(),
           "memory watcher: watch " + folder.string() + " failed: " + watched.error().what());
    return false;
  }
  bool complete = !watched->incomplete;
  if (!complete) {
    // Watched as far as the cap (or access) allows; the cell says the rest is unseen.
    refuse("source " + source.id + " path " + folder.string() + " is only partly watched: " +
               watched->incomplete->what(),
           "memory watcher: watch " + folder.string() + " incomplete: " + watched->incomplete->what());
  }
  Task<Status> body = watch_source_folder(source.id, log_folder, queue, std::move(*watcher), options.timings);
  tasks.push_back(WatchTask::spawn(executor, std::move(body), std::move(queue), "source watcher task " + source.id));
  return complete;
}

// Whether `path` is the raw log folder or lies in it. A source whose folder holds the vault (a home
// folder, say) sees every append of its own events: logged, each would log the next, without end.
bool in_log_folder(const fs::path& path, const fs::path& log_folder) {
  std::error_code ec;
  const fs::path where = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto [log_end, at] = std::mismatch(log_folder.begin(), log_folder.end(), where.begin(), where.end());
  return log_end == log_folder.end();
}

}  // namespace source_watch_impl

using namespace source_watch_impl;

fs::path expand_home_path(std::string_view text) {
  if (text.size() >= 2 && text.starts_with("~/")) {
    if (auto home = platform::home_dir()) return *home / fs::path(std::string(text.substr(2)));
  }
  return fs::path(std::string(text));
}

LogEvent source_file_event(std::string_view id, const fs::path& path, std::int64_t ts_ns) {
  const std::string display = lossy_utf8(path.native());
  return LogEvent{.ts_ns = ts_ns, .source = std::string(id), .kind = "file", .text = display, .ref = "file://" + display};
}

// `watcher` lives in this frame: the observation lasts exactly as long as the task.
Task<Status> watch_source_folder(std::string id, fs::path log_folder, ChangeQueue queue,
                                 std::unique_ptr<platform::FolderWatcher> /*watcher*/, WatcherTimings timings) {
  auto tick_due = timings.clock->monotonic_now();  // the first heartbeat at once
  std::error_code ec;
  fs::path own_log = fs::weakly_canonical(log_folder, ec);
  if (ec) own_log = log_folder;
  for (;;) {
    ChangeQueue::Next next = co_await queue.next(tick_due, *timings.clock);
    switch (next.wake) {
      case ChangeQueue::Wake::tick:
        status::record_status_heartbeat(kSourceWatchersCell);
        tick_due = timings.clock->monotonic_now() + timings.heartbeat;
        break;
      case ChangeQueue::Wake::closed:
        status::record_status_error(kSourceWatchersCell, "source watcher event channel closed");
        co_return Status{};
      case ChangeQueue::Wake::stopped:
        co_return Status{};
      case ChangeQueue::Wake::cancelled:
        co_return fail("source watcher task " + id + " was cancelled");
      case ChangeQueue::Wake::batch:
        for (const fs::path& path : next.batch.paths) {
          if (in_log_folder(path, own_log)) continue;
          if (Status appended = append_log_event(log_folder, source_file_event(id, path, now_ns(*timings.clock))); appended) {
            status::record_status_ok(kSourceWatchersCell);
          } else {
            status::record_status_error(kSourceWatchersCell, database::vault::outer_text(appended.error()));
            print_stderr_line("memory watcher: log.append failed: " + database::vault::outer_text(appended.error()));
          }
        }
        break;
    }
  }
}

SourceWatches watch_sources(const Executor& executor, const fs::path& vault_root, SourceWatchOptions options) {
  status::record_status_heartbeat(kSourceWatchersCell);
  Result<std::vector<Source>> sources = load_sources_file(vault_root);
  if (!sources) {
    status::record_status_error(kSourceWatchersCell, "load sources.yaml");
    print_stderr_line("memory::vault::ingest::source_watcher failed: load sources.yaml");
    // The terminal gets the step only; what went wrong with the file is kept in the log.
    Logger("memory").line(LogLevel::warn, "load sources.yaml: " + sources.error().what(), LogReach::log_only);
    return {};
  }
  std::vector<Source> watched;
  for (Source& source : *sources) {
    if (source.kind == "folder" && source.trigger == SourceTrigger::watch) watched.push_back(std::move(source));
  }
  SourceWatches started{.tasks = {}, .configured = !watched.empty()};
  const fs::path log_folder = raw_logs_dir(vault_root);
  bool all_started = true;
  for (const Source& source : watched) {
    all_started = start_source(executor, source, log_folder, options, started.tasks) && all_started;
  }
  if (all_started) status::record_status_ok(kSourceWatchersCell);
  return started;
}

}  // namespace tavrin::memory::vault
