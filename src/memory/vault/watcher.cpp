#include "memory/vault/watcher.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <optional>

#include <sys/stat.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/channels.hpp"
#include "core/log.hpp"
#include "database/row_reader.hpp"
#include "database/vault/page_rows.hpp"
#include "memory/vault/page.hpp"
#include "memory/vault/paths.hpp"
#include "memory/vault/retrieval.hpp"
#include "memory/vault/scan.hpp"
#include "memory/vault/write.hpp"
#include "platform/folder_watch.hpp"
#include "platform/heap_return.hpp"
#include "status_cells/cells.hpp"
#include "status_cells/watcher_forwarding.hpp"

namespace tavrin::memory::vault {

namespace fs = std::filesystem;

// ---- ChangeQueue ----

struct ChangeQueue::State {
  AsyncEvent changed;
  AsyncQueue<ChangeBatch> batches{changed};
  std::atomic<bool> stopped = false;  // set before the queue is closed dropping its batches
};

ChangeQueue::ChangeQueue() : state_(std::make_shared<State>()) {}

void ChangeQueue::push(ChangeBatch batch) const { state_->batches.push(std::move(batch)); }

void ChangeQueue::close() const { state_->batches.close(); }

void ChangeQueue::stop() const {
  state_->stopped = true;
  state_->batches.close(true);
}

Task<ChangeQueue::Next> ChangeQueue::next(MonotonicTime tick_due, const tavrin::Clock& clock) const {
  auto state = state_;
  for (;;) {
    if (state->stopped) co_return Next{Wake::stopped, {}};
    if (std::optional<ChangeBatch> batch = state->batches.try_pop()) co_return Next{Wake::batch, std::move(*batch)};
    if (state->batches.drained()) co_return Next{state->stopped ? Wake::stopped : Wake::closed, {}};
    const auto now = clock.monotonic_now();
    if (now >= tick_due) co_return Next{Wake::tick, {}};
    // A wait on the event, not on the queue, so a time-out never takes a batch with it.
    Status woken = co_await with_timeout(state->changed.wait(), tick_due - now);
    if (!woken && woken.error().code() != timeout_error().code()) co_return Next{Wake::cancelled, {}};
  }
}

std::optional<ChangeQueue::Next> ChangeQueue::poll() const {
  if (state_->stopped) return Next{Wake::stopped, {}};
  if (std::optional<ChangeBatch> batch = state_->batches.try_pop()) return Next{Wake::batch, std::move(*batch)};
  if (state_->batches.drained()) return Next{state_->stopped ? Wake::stopped : Wake::closed, {}};
  return std::nullopt;
}

// ---- WatchTask ----

struct WatchTask::Outcome {
  Status status;  // written by the task before it finishes, read after join
};

namespace watcher_impl {

Task<void> run_recording(Task<Status> body, std::shared_ptr<WatchTask::Outcome> outcome, std::string name) {
  try {
    outcome->status = co_await std::move(body);
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) {
      outcome->status = fail(name + " was cancelled");
    } else {
      outcome->status = fail(name + " panicked: " + error.what());
    }
  } catch (const std::exception& error) {
    outcome->status = fail(name + " panicked: " + error.what());
  } catch (...) {
    outcome->status = fail(name + " panicked");
  }
}

// Where `path` lies below `root`: its components, or none when outside (or the root itself).
std::optional<std::vector<std::string>> components_below(const fs::path& path, const fs::path& root) {
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (root_end != root.end()) return std::nullopt;
  std::vector<std::string> parts;
  for (auto it = path_at; it != path.end(); ++it) {
    if (it->empty()) continue;  // a trailing separator
    parts.push_back(it->string());
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool is_reserved(std::string_view name) { return name == "raw" || name == "skills" || name == "attachments"; }

// Folders of the vault worth a watch: none beneath the database, the raw log and the other reserved
// folders at the top, and none whose name begins with ".".
bool skip_vault_folder(const fs::path& folder, const fs::path& root) {
  auto parts = components_below(folder, root);
  if (!parts) return false;
  if (is_reserved(parts->front())) return true;
  return std::any_of(parts->begin(), parts->end(), [](const std::string& part) { return part.starts_with("."); });
}

void record_outcome(const fs::path& path, const Status& outcome) {
  if (outcome) {
    status::record_status_ok(kVaultWatcherCell);
    return;
  }
  // The line first: whoever sees the cell marked finds the reason already written.
  print_stderr_line("memory watcher: ingest " + path.string() + " failed: " + outcome.error().what());
  status::record_status_error(kVaultWatcherCell, database::vault::outer_text(outcome.error()));
}

Task<Status> delete_row(const VaultHandle& vault, const std::string& slug) {
  auto remove = [slug](database::Connection& c) { return database::vault::delete_page_row(c, slug); };
  Result<std::int64_t> deleted = co_await vault.db.call(std::move(remove));
  if (!deleted) co_return fail(std::move(deleted).error().add_context("delete page row"));
  emit_vault_changed(vault, slug, "delete");
  co_return Status{};
}

// Indexed slugs, all of them or those beneath `prefix` (which ends in "/").
Task<Result<std::vector<std::string>>> indexed_slugs(const VaultHandle& vault, std::optional<std::string> prefix) {
  auto list = [prefix](database::Connection& c) -> Result<std::vector<std::string>> {
    TAVRIN_ASSIGN_OR_RETURN(auto stmt,
                            c.prepare(prefix ? "SELECT slug FROM pages WHERE substr(slug, 1, length(?1)) = ?1 ORDER BY slug"
                                             : "SELECT slug FROM pages ORDER BY slug"));
    if (prefix) TAVRIN_RETURN_IF_ERROR(stmt.bind(1, *prefix));
    return database::collect_rows<std::string>(stmt, [](database::RowReader& row) { return row.text("slug"); });
  };
  co_return co_await vault.db.call(std::move(list));
}

// A sweep removes the rows of a page only when no vault of the memory folder has its file: pages saved
// into the vaults beside this one share its index and never reach this watcher.
bool page_file_missing(const VaultHandle& vault, const std::string& slug) { return page_file_gone(vault, slug); }

// A folder that is gone takes the rows of its pages along: a folder renamed or moved out of the vault
// reports only itself, never the pages it held.
Task<Status> forget_folder(const VaultHandle& vault, const std::string& folder_slug) {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<std::string> slugs, co_await indexed_slugs(vault, folder_slug + "/"),
                             "list folder pages");
  for (const std::string& slug : slugs) {
    if (!page_file_missing(vault, slug)) continue;
    TAVRIN_CO_RETURN_IF_ERROR(co_await delete_row(vault, slug));
  }
  co_return Status{};
}

// The file is gone. It is never removed here: one that reappears meanwhile is indexed again by its own
// change.
Task<Status> forget_page(const VaultHandle& vault, const std::string& slug) {
  if (!vault_page_path(vault, slug)) co_return Status{};
  co_return co_await delete_row(vault, slug);
}

// What reading a changed page file came to, before the index: the page to index, nothing to do, a file
// gone, or a failure.
struct PageChange {
  enum class Kind { index, none, gone, failed };
  Kind kind = Kind::none;
  fs::path relative;
  std::string slug;
  std::optional<SettledPage> settled;
  Status failure;
};

// Reads and settles the page file at `path`. Blocking (it reads, parses and may write the file back):
// called off the runtime's threads.
PageChange settle_change(const VaultHandle& vault, const fs::path& path, const WatcherTimings& timings) {
  PageChange change;
  change.relative = path.lexically_relative(vault.root);
  change.slug = vault_slug_for_path(vault.root, path);
  Result<PageFileText> read = read_page_file(vault.root, change.relative);
  if (!read) {
    if (is_page_file_gone(read.error())) {
      change.kind = PageChange::Kind::gone;
    } else {
      change.kind = PageChange::Kind::failed;
      change.failure = fail(std::move(read).error().add_context("read " + path.string()));
    }
    return change;
  }
  // The echo of the program's own write: the file holds exactly what was written moments ago.
  if (is_recent_self_write(*vault.own_writes, path, timings)) {
    auto own = vault.own_writes->find(path);
    if (own && own->sha256 == read->identity.sha256) return change;
  }
  if (auto checked = vault_page_path(vault, change.slug); !checked) {
    change.kind = PageChange::Kind::failed;
    change.failure = fail(std::move(checked).error().add_context("put_page"));
    return change;
  }
  Result<SettledPage> settled =
      settle_page_file(*vault.own_writes, vault.root, change.relative, change.slug, std::move(*read), vault.stop);
  if (!settled) {
    if (is_page_file_gone(settled.error())) {
      change.kind = PageChange::Kind::gone;
    } else {
      change.kind = PageChange::Kind::failed;
      change.failure = fail(std::move(settled).error().add_context("put_page"));
    }
    return change;
  }
  change.kind = PageChange::Kind::index;
  change.settled = std::move(*settled);
  return change;
}

// None when the path is the echo of the program's own write: ignored, so it says nothing of the
// watcher's health either.
Task<std::optional<Status>> ingest_page(const VaultHandle& vault, const fs::path& path, const WatcherTimings& timings) {
  // The read and the parse run on a blocking thread: a page of megabytes holds no runtime thread.
  auto settle = [&vault, &path, &timings] { return settle_change(vault, path, timings); };
  PageChange change = co_await run_blocking(std::move(settle));
  switch (change.kind) {
    case PageChange::Kind::none:
      co_return std::nullopt;
    case PageChange::Kind::gone:
      co_return co_await forget_page(vault, change.slug);
    case PageChange::Kind::failed:
      co_return change.failure;
    case PageChange::Kind::index:
      break;
  }
  Result<std::int64_t> indexed = co_await index_page_file(vault, change.relative, std::move(change.settled->page),
                                                          std::move(change.settled->file));
  if (!indexed) co_return Status(fail(std::move(indexed).error().add_context("put_page")));
  co_return Status{};
}

}  // namespace watcher_impl

using namespace watcher_impl;

WatchTask WatchTask::spawn(const Executor& executor, Task<Status> body, ChangeQueue queue, std::string name) {
  WatchTask task;
  task.queue_ = std::move(queue);
  task.outcome_ = std::make_shared<Outcome>();
  task.handle_ = spawn_with_handle(executor, run_recording(std::move(body), task.outcome_, name), name);
  return task;
}

void WatchTask::stop() const { queue_.stop(); }

Task<Status> WatchTask::ended() const {
  co_await handle_.join();
  co_return outcome_ ? outcome_->status : Status{};
}

// ---- path rules ----

bool is_vault_folder_path(const fs::path& path, const fs::path& root) {
  auto parts = components_below(path, root);
  if (!parts) return false;
  for (const std::string& part : *parts) {
    if (part.starts_with(".") || is_reserved(part)) return false;
  }
  std::error_code ec;
  return fs::is_directory(path, ec) || !path.has_extension();
}

bool is_vault_page_path(const fs::path& path, const fs::path& root) {
  if (path.extension() != ".md") return false;
  auto parts = components_below(path, root);
  if (!parts || is_reserved(parts->front())) return false;
  return std::none_of(parts->begin(), parts->end(), [](const std::string& part) { return part.starts_with("."); });
}

std::string vault_slug_for_path(const fs::path& root, const fs::path& path) {
  return page_slug(components_below(path, root) ? path.lexically_relative(root) : path);
}

bool is_recent_self_write(RecentWrites& own_writes, const fs::path& path, const WatcherTimings& timings) {
  const auto now = own_writes.clock().monotonic_now();
  own_writes.prune(now - timings.self_write_keep);
  auto own = own_writes.find(path);
  return own && now - own->at < timings.self_write;
}

// ---- the watch task ----

constexpr std::uint64_t kTrimAfterPageBytes = std::uint64_t{1} << 20;

namespace watcher_impl {

// After megabytes of pages: the index's page cache, which their writes filled, and the heap their parses
// and rows grew go back, rather than stay at the peak.
Task<void> give_back_memory(const VaultHandle& vault) {
  auto shrink = [](database::Connection& c) { return c.exec("PRAGMA shrink_memory"); };
  (void)co_await vault.db.call(std::move(shrink));  // a cache that stays is no failure of the page
  (void)platform::trim_heap();
}

}  // namespace watcher_impl

Task<void> handle_vault_path(const VaultHandle& vault, const fs::path& path, const WatcherTimings& timings) {
  if (is_vault_folder_path(path, vault.root)) {
    const std::string slug = vault_slug_for_path(vault.root, path);
    emit_vault_changed(vault, slug, "dir");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) co_return;
    if (Status forgotten = co_await forget_folder(vault, slug); !forgotten) record_outcome(path, forgotten);
    co_return;
  }
  if (!is_vault_page_path(path, vault.root)) co_return;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) co_return;  // a link is never a page
  std::optional<Status> ingested = co_await ingest_page(vault, path, timings);
  if (!ingested) co_return;  // the program's own write
  if (!*ingested && vault.stop.stop_requested()) co_return;  // given up for the shutdown, not failed
  record_outcome(path, *ingested);
  if (static_cast<std::uint64_t>(st.st_size) > kTrimAfterPageBytes) co_await give_back_memory(vault);
}

Task<void> rescan_vault(const VaultHandle& vault, const WatcherTimings& timings) {
  Result<std::vector<fs::path>> files = collect_page_files(vault.root);
  if (!files) {
    record_outcome(vault.root, fail(std::move(files).error().add_context("rescan")));
    co_return;
  }
  for (const fs::path& file : *files) {
    if (vault.stop.stop_requested()) co_return;
    co_await handle_vault_path(vault, file, timings);
  }
  Result<std::vector<std::string>> slugs = co_await indexed_slugs(vault, std::nullopt);
  if (!slugs) {
    record_outcome(vault.root, fail(std::move(slugs).error().add_context("rescan")));
    co_return;
  }
  for (const std::string& slug : *slugs) {
    if (!page_file_missing(vault, slug)) continue;
    Status deleted = co_await delete_row(vault, slug);
    record_outcome(vault.root / (slug + ".md"), deleted);
  }
}

namespace watcher_impl {

// The first lot of `backlog`, taken off its front: at least one path, then up to the lot's page count or
// file bytes.
struct BacklogLot {
  std::vector<fs::path> paths;
  std::uintmax_t bytes = 0;
};
BacklogLot take_backlog_lot(std::deque<fs::path>& backlog) {
  BacklogLot lot;
  while (!backlog.empty() && lot.paths.size() < kBacklogBatchPages) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(backlog.front(), ec);
    const std::uintmax_t counted = ec ? 0 : size;
    if (!lot.paths.empty() && lot.bytes + counted > kBacklogBatchBytes) break;
    lot.bytes += counted;
    lot.paths.push_back(std::move(backlog.front()));
    backlog.pop_front();
  }
  return lot;
}

// One lot of the backlog: read and settled on a blocking thread, then indexed in one transaction. Should
// the transaction fail, each page is handled on its own, so that one bad page costs only itself.
Task<void> index_backlog_lot(const VaultHandle& vault, std::vector<fs::path> lot, const WatcherTimings& timings) {
  auto settle = [&vault, &lot, &timings] {
    std::vector<PageChange> changes;
    changes.reserve(lot.size());
    for (const fs::path& path : lot) {
      if (vault.stop.stop_requested()) break;
      struct stat st{};
      if (!is_vault_page_path(path, vault.root) || (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
        changes.push_back(PageChange{});
        continue;
      }
      changes.push_back(settle_change(vault, path, timings));
    }
    return changes;
  };
  std::vector<PageChange> changes = co_await run_blocking(std::move(settle));
  std::vector<PageFileToIndex> pages;
  std::vector<fs::path> indexed_paths;
  std::vector<std::pair<fs::path, PageFileToIndex>> alone;  // too large to share a transaction
  for (std::size_t i = 0; i < changes.size(); ++i) {
    PageChange& change = changes[i];
    switch (change.kind) {
      case PageChange::Kind::none:
        break;
      case PageChange::Kind::gone: {
        Status forgotten = co_await forget_page(vault, change.slug);
        record_outcome(lot[i], forgotten);
        break;
      }
      case PageChange::Kind::failed:
        if (!vault.stop.stop_requested()) record_outcome(lot[i], change.failure);
        break;
      case PageChange::Kind::index:
        if (const VaultPage& page = change.settled->page;
            page.links.size() > kLinksPerIndexCall ||
            page.compiled_body.size() + page.timeline_body.size() > kTextPerIndexCall) {
          alone.emplace_back(lot[i], PageFileToIndex{std::move(change.relative), std::move(change.settled->page),
                                                     std::move(change.settled->file)});
          break;
        }
        pages.push_back(PageFileToIndex{std::move(change.relative), std::move(change.settled->page),
                                        std::move(change.settled->file)});
        indexed_paths.push_back(lot[i]);
        break;
    }
  }
  changes.clear();
  if (!pages.empty() && !vault.stop.stop_requested()) {
    Status indexed = co_await index_page_files(vault, std::move(pages));
    if (vault.stop.stop_requested()) co_return;
    if (indexed) {
      status::record_status_ok(kVaultWatcherCell);
    } else {
      for (const fs::path& path : indexed_paths) {
        if (vault.stop.stop_requested()) co_return;
        co_await handle_vault_path(vault, path, timings);
      }
    }
  }
  for (auto& [path, entry] : alone) {
    if (vault.stop.stop_requested()) co_return;
    Result<std::int64_t> indexed =
        co_await index_page_file(vault, std::move(entry.relative), std::move(entry.page), std::move(entry.file));
    if (!indexed && vault.stop.stop_requested()) co_return;
    Status outcome;
    if (!indexed) outcome = fail(std::move(indexed).error().add_context("put_page"));
    record_outcome(path, outcome);
  }
}

// Whether `paths` holds `path`.
bool names(const std::vector<fs::path>& paths, const fs::path& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace watcher_impl

// `watcher` lives in this frame: the observation lasts exactly as long as the task.
Task<Status> watch_vault(VaultHandle vault, ChangeQueue queue, std::unique_ptr<platform::FolderWatcher> /*watcher*/,
                         WatcherTimings timings) {
  auto tick_due = timings.clock->monotonic_now();  // the first heartbeat at once
  std::deque<fs::path> backlog;
  for (;;) {
    ChangeQueue::Next next;
    if (backlog.empty()) {
      next = co_await queue.next(tick_due, *timings.clock);
    } else if (std::optional<ChangeQueue::Next> queued = queue.poll();
               queued && queued->wake != ChangeQueue::Wake::closed) {
      next = std::move(*queued);
    } else if (timings.clock->monotonic_now() >= tick_due) {
      next.wake = ChangeQueue::Wake::tick;
    } else {
      // Nothing newer waits (or nothing more can come): the backlog goes on by one lot.
      if (vault.stop.stop_requested()) co_return Status{};
      BacklogLot lot = take_backlog_lot(backlog);
      co_await index_backlog_lot(vault, std::move(lot.paths), timings);
      // Megabytes at a time, and once the whole backlog is in (its lots may each be small).
      if (lot.bytes > kTrimAfterPageBytes || backlog.empty()) co_await give_back_memory(vault);
      continue;
    }
    switch (next.wake) {
      case ChangeQueue::Wake::tick:
        status::record_status_heartbeat(kVaultWatcherCell);
        tick_due = timings.clock->monotonic_now() + timings.heartbeat;
        break;
      case ChangeQueue::Wake::closed:  // reached once the backlog is indexed too
        status::record_status_error(kVaultWatcherCell, "vault watcher event channel closed");
        co_return Status{};
      case ChangeQueue::Wake::stopped:
        co_return Status{};
      case ChangeQueue::Wake::cancelled:
        co_return fail("vault watcher task was cancelled");
      case ChangeQueue::Wake::batch:
        if (next.batch.backlog) {
          backlog.insert(backlog.end(), std::make_move_iterator(next.batch.paths.begin()),
                         std::make_move_iterator(next.batch.paths.end()));
          break;
        }
        // A page changed again is handled now, not a second time with the backlog.
        if (!backlog.empty()) {
          std::erase_if(backlog, [&next](const fs::path& path) { return names(next.batch.paths, path); });
        }
        for (const fs::path& path : next.batch.paths) {
          if (vault.stop.stop_requested()) co_return Status{};
          co_await handle_vault_path(vault, path, timings);
        }
        if (next.batch.rescan) {
          backlog.clear();  // the rescan handles every page file
          co_await rescan_vault(vault, timings);
        }
        break;
    }
  }
}

BegunVaultWatch::BegunVaultWatch(ChangeQueue queue, std::unique_ptr<platform::FolderWatcher> watcher)
    : queue(std::move(queue)), watcher(std::move(watcher)) {}
BegunVaultWatch::BegunVaultWatch(BegunVaultWatch&&) noexcept = default;
BegunVaultWatch& BegunVaultWatch::operator=(BegunVaultWatch&&) noexcept = default;
BegunVaultWatch::~BegunVaultWatch() = default;

Result<BegunVaultWatch> begin_vault_watch(const fs::path& root, const WatcherTimings& timings) {
  ChangeQueue queue;
  platform::FolderWatchOptions options{
      .quiet = timings.quiet,
      .max_watches = 0,
      .skip_folder = [root](const fs::path& folder) { return skip_vault_folder(folder, root); },
  };
  status::PathBatchSink sink = [queue](std::vector<fs::path> paths) { queue.push(ChangeBatch{std::move(paths)}); };
  auto on_changes = [queue, sink](platform::FolderChanges changes) {
    // Changes the system dropped call for a rescan, which a plain batch of paths cannot say.
    if (changes.overflowed) {
      queue.push(ChangeBatch{std::move(changes.paths), true});
      return;
    }
    status::forward_watcher_events(kVaultWatcherCell, sink, std::move(changes.paths));
  };
  auto on_error = [sink](const Error& error) {
    status::forward_watcher_events(kVaultWatcherCell, sink, std::unexpected(error));
  };
  auto watcher = platform::FolderWatcher::create(std::move(options), on_changes, on_error);
  if (!watcher) return fail(std::move(watcher).error().add_context("create debouncer"));
  Result<platform::FolderWatchStart> watched = (*watcher)->watch(root);
  if (!watched) return fail(std::move(watched).error().add_context("watch vault"));
  if (watched->incomplete) {
    status::record_status_error(kVaultWatcherCell, "watch vault: " + watched->incomplete->what());
  } else {
    status::record_status_ok(kVaultWatcherCell);
  }
  return BegunVaultWatch(std::move(queue), std::move(*watcher));
}

WatchTask spawn_vault_watch(const Executor& executor, VaultHandle vault, BegunVaultWatch begun, WatcherTimings timings) {
  ChangeQueue queue = begun.queue;
  Task<Status> body = watch_vault(std::move(vault), queue, std::move(begun.watcher), timings);
  return WatchTask::spawn(executor, std::move(body), std::move(queue), "vault watcher task");
}

Result<WatchTask> start_vault_watcher(const Executor& executor, VaultHandle vault, WatcherTimings timings) {
  TAVRIN_ASSIGN_OR_RETURN(BegunVaultWatch begun, begin_vault_watch(vault.root, timings));
  return spawn_vault_watch(executor, std::move(vault), std::move(begun), timings);
}

}  // namespace tavrin::memory::vault
