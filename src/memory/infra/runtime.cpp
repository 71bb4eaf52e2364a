#include "memory/infra/runtime.hpp"

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/block_on.hpp"
#include "core/log.hpp"
#include "database/recall/timeline_db.hpp"
#include "database/vec.hpp"
#include "memory/infra/bridge/server.hpp"
#include "memory/infra/state.hpp"
#include "platform/account_context.hpp"
#include "memory/startup.hpp"
#include "memory/vault/jobs/mod.hpp"
#include "memory/vault/layout.hpp"
#include "memory/vault/scan.hpp"
#include "platform/heap_return.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::memory {

namespace fs = std::filesystem;
using database::vault::Db;
using vault::scan_vault;
using vault::seed_vault_layout;

namespace runtime_impl {

// A database that does not open fails the start-up with its outer text, which names the file; the causes
// beneath it (a read-only disk, a damaged key) are what the user can mend, and the log keeps them.
std::string logged_outer_text(const Error& error) {
  log_line(LogLevel::warn, "memory::init: ", error.what(), LogReach::log_only);
  return database::vault::outer_text(error);
}

// A database that did not open: its own text names only the step that failed, while a vector search
// library that could not be loaded (both schemas need it) is the cause the user can mend.
std::string database_open_cause(const Error& error) {
  std::string cause = logged_outer_text(error);
  if (Status vectors = database::register_vec_extension(); !vectors) {
    // The loader's own words are in the log (the database engine's start-up line).
    auto library = database::default_vec_library_path();
    cause = "the vector search library " + (library ? library->string() + " " : std::string()) + "could not be loaded";
  }
  return cause;
}

// Runs `task` on the shared runtime and blocks the calling thread until it completes.
template <class T>
T wait_on(const Executor& executor, Task<T> task) {
  return block_on(executor, std::move(task), "memory start-up step");
}

// ---- Least bodies of neighbours that later parts of the build provide ----

Result<MemoryBridgeState> start_memory_bridge(const Executor& executor, const MemoryRuntime& runtime,
                                              const std::optional<platform::framework::AppHandle>& app,
                                              const database::app::AppDatabaseSource& database) {
  auto started = wait_on(executor, infra::bridge::start_memory_bridge(executor, runtime, app, database));
  if (!started) return fail(std::move(started).error());
  return MemoryBridgeState{std::move(started->credentials), std::move(started->serving)};
}

// The to-do extraction queued after Radar syncs: closed, and a run in progress cancelled.
Task<void> cancel_radar_check(std::shared_ptr<radar::extraction::TodoExtraction> extraction) {
  if (extraction) co_await extraction->stop_todo_extraction();
}

// The timeline write queue's writer runs on the executor of the start-up, the shared runtime.
void start_write_queue_hook(const Executor& executor, MemoryRuntime& runtime) {
  runtime.write_queue = start_write_queue(executor, runtime.timeline);
}

// ---- The timeline database ----

}  // namespace runtime_impl

using namespace runtime_impl;

std::shared_ptr<MemoryState> new_memory_state() { return std::make_shared<MemoryState>(); }

VaultHandle MemoryRuntime::vault_handle(std::optional<platform::framework::AppHandle> app) const {
  VaultHandle vault = new_vault_handle(db, root);
  vault.own_writes = state->own_writes;
  vault.stop = state->stopping.get_token();
  vault.app = std::move(app);
  return vault;
}

database::vault::MemoryDbHealth vault_db_health() {
  return database::vault::MemoryDbHealth{
      .heartbeat = [] { status::record_status_heartbeat(kVaultDbCell); },
      .ok = [] { status::record_status_ok(kVaultDbCell); },
      .error = [](const Error& error) { status::record_status_error(kVaultDbCell, database::vault::outer_text(error)); },
  };
}

Task<Result<MemoryRuntime>> open_memory_runtime() {
  auto memory_root = memory_root_dir();
  if (!memory_root) co_return fail(memory_root.error().what());
  fs::path root = *memory_root / "default";
  if (Status seeded = seed_vault_layout(root); !seeded) co_return fail(seeded.error().what());

  auto db = co_await Db::open(root, vault_db_health());
  if (!db) co_return fail(database_open_cause(db.error()));
  auto timeline = co_await database::recall::open_timeline_database(database::recall::kTimelineSearchReaders);
  // On failure the index handle goes with this frame.
  if (!timeline) co_return fail(database_open_cause(timeline.error()));

  MemoryRuntime runtime{std::move(*db), std::move(*timeline), std::move(root), {}};
  start_write_queue_hook(co_await boost::asio::this_coro::executor, runtime);
  co_return runtime;
}

Task<Result<MemoryRuntime>> scan_vault_bootstrap(MemoryRuntime runtime) {
  VaultScan scan = [](const VaultHandle& vault) { return scan_vault(vault); };
  co_return co_await scan_vault_bootstrap(std::move(runtime), std::move(scan), std::nullopt);
}

Task<Result<MemoryRuntime>> scan_vault_bootstrap(MemoryRuntime runtime, VaultScan scan,
                                                 std::optional<platform::framework::AppHandle> app) {
  Result<std::size_t> scanned = co_await scan(runtime.vault_handle(app));
  if (scanned) {
    // A start-up detail: the log keeps it.
    log_line(LogLevel::info, "memory::scan_vault ", "indexed " + std::to_string(*scanned) + " page(s)", LogReach::log_only);
    co_return runtime;
  }
  if (!database::vault::is_corrupt_database_error(scanned.error())) {
    co_return fail("scan_vault: " + scanned.error().what());
  }
  print_stderr_line("memory::scan_vault hit malformed sqlite (" + scanned.error().what() + "); rebuilding derived index");
  co_await database::vault::checkpoint_memory_db(runtime.db);
  auto rebuilt = co_await database::vault::rebuild_memory_index(runtime.root, vault_db_health());
  if (!rebuilt) co_return fail("rebuild vault db: " + rebuilt.error().what());
  // The old handle goes only now, after the new index is open.
  runtime.db = std::move(*rebuilt);
  Result<std::size_t> rescanned = co_await scan(runtime.vault_handle(app));
  if (!rescanned) co_return fail("rescan rebuilt vault db: " + rescanned.error().what());
  print_stderr_line("memory::scan_vault rebuilt and indexed " + std::to_string(*rescanned) + " page(s)");
  co_return runtime;
}

namespace {

std::string byte_count_text(std::size_t bytes) {
  if (bytes > 0 && bytes % (1024 * 1024) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes > 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The pages the start-up scan left go to the watcher as its backlog, the ordinary ones first, so that most
// of the vault is found soon; a page saved meanwhile goes ahead of them. Before file logging is set up a record would be dropped: said where the scan's own lines go.
void queue_scan_leftovers(const vault::BegunVaultWatch& begun, vault::ScanLeftovers left,
                          const MemoryStartupOptions& options) {
  if (!left.past_budget.empty()) {
    print_stderr_line("memory::scan_vault left " + std::to_string(left.past_budget.size()) +
                      " page(s) to index in the background: start-up waits for " +
                      byte_count_text(options.startup_scan_bytes) + " or " +
                      std::to_string(options.startup_scan_pages) + " new or changed page(s) at most");
  }
  if (!left.large.empty()) {
    print_stderr_line("memory::scan_vault left " + std::to_string(left.large.size()) +
                      " large page(s) to index in the background");
  }
  std::vector<fs::path> paths = std::move(left.past_budget);
  paths.insert(paths.end(), std::make_move_iterator(left.large.begin()), std::make_move_iterator(left.large.end()));
  if (!paths.empty()) begun.queue.push(vault::ChangeBatch{.paths = std::move(paths), .backlog = true});
}

void keep_start_failure(const std::optional<platform::framework::AppHandle>& app, std::string cause) {
  if (app) app->manage(std::make_shared<MemoryStartFailure>(MemoryStartFailure{std::move(cause)}));
}

}  // namespace

std::string memory_unavailable_text(const platform::framework::AppHandle& app, std::string_view what) {
  if (!platform::current_account_id()) {
    return "Sign in to Tavrin first: memory belongs to a signed-in account, so Tavrin can't " + std::string(what) +
           " yet.";
  }
  if (auto failed = app.try_state<MemoryStartFailure>()) {
    return "Memory could not start (" + failed->cause + "), so Tavrin can't " + std::string(what) +
           ". Mend the cause (Tavrin's log says more), then restart Tavrin.";
  }
  return "Memory is still starting, so Tavrin can't " + std::string(what) + " yet. Try again in a moment.";
}

std::optional<MemoryStartup> init_memory(const Executor& executor, MemoryStartupOptions options) {
  Result<MemoryRuntime> opened = wait_on(executor, open_memory_runtime());
  if (!opened) {
    std::string cause = opened.error().what();
    print_stderr_line("memory::init failed: " + cause);
    keep_start_failure(options.app, std::move(cause));
    return std::nullopt;
  }
  // Changes queue from here on and the watch task takes them after the scan: a page saved while the scan
  // runs, behind it in the walk, is not left for the next start.
  Result<vault::BegunVaultWatch> begun = vault::begin_vault_watch(opened->root, options.watcher_timings);
  // The large pages, and those past the start-up's budget, go to the watcher's queue, which takes them
  // once it runs; without a watcher the scan indexes them itself.
  vault::ScanPlan plan{.defer_above = options.background_page_bytes,
                       .budget_bytes = options.startup_scan_bytes,
                       .budget_pages = options.startup_scan_pages,
                       .deferred = begun ? std::make_shared<vault::ScanLeftovers>() : nullptr};
  VaultScan scan = options.scan ? std::move(options.scan) : VaultScan([plan](const VaultHandle& vault) {
    return vault::scan_vault(vault, plan);
  });
  std::shared_ptr<MemoryState> state = opened->state;
  std::stop_callback quitting(options.quit, [state] { state->stopping.request_stop(); });
  Result<MemoryRuntime> scanned =
      wait_on(executor, scan_vault_bootstrap(std::move(*opened), std::move(scan), options.app));
  if (!scanned) {
    if (state->stopping.stop_requested()) {
      print_stderr_line("memory::scan_vault stopped: the program is quitting");
    } else {
      print_stderr_line("memory::scan_vault bootstrap failed: " + scanned.error().what());
      keep_start_failure(options.app, "the vault scan failed: " + scanned.error().what());
    }
    return std::nullopt;
  }
  // The scan's reading and parsing is done: its heap goes back before the program settles in.
  (void)platform::trim_heap();
  if (plan.deferred) queue_scan_leftovers(*begun, std::move(*plan.deferred), options);
  MemoryStartup startup{std::move(*scanned), std::nullopt};
  startup.runtime.model_road = std::move(options.model_road);
  if (auto bridge = start_memory_bridge(executor, startup.runtime, options.app, options.app_database); bridge) {
    startup.bridge = std::move(*bridge);
  } else {
    print_stderr_line("memory::bridge::start_bridge failed: " + bridge.error().what());
  }
  std::shared_ptr<const MemoryRegistrations> services =
      options.services ? std::move(options.services) : std::make_shared<const MemoryRegistrations>();
  vault::jobs::start_memory_jobs(executor, startup.runtime, *services, options.app);
  startup.runtime.state->watchers.start(executor, startup.runtime.vault_handle(options.app), std::move(begun),
                                        options.watcher_timings);
  return startup;
}

std::optional<MemoryStartup> init_memory(const platform::framework::AppHandle& app) {
  return init_memory(app.executor(), MemoryStartupOptions{.app = app,
                                                          .services = memory_services(app),
                                                          .app_database = database::app::app_database_source_of(app),
                                                          .model_road = models::routing::completion_road_of(app),
                                                          .quit = app.quit_signal_token()});
}

void shutdown_memory(const platform::framework::AppHandle& app, std::chrono::milliseconds limit,
                     std::chrono::milliseconds drain) {
  if (auto bridge = app.try_state<MemoryBridgeState>()) bridge->serving.abort();
  auto runtime = app.try_state<MemoryRuntime>();
  if (!runtime) return;
  // A page parse in progress (a note of a million links, say) gives up instead of holding the quit.
  runtime->state->stopping.request_stop();
  auto stop = [](std::shared_ptr<MemoryState> state, Db db, TimelineWriteQueue write_queue,
                 std::shared_ptr<radar::extraction::TodoExtraction> extraction,
                 std::chrono::milliseconds limit) -> Task<void> {
    co_await cancel_radar_check(std::move(extraction));
    co_await state->watchers.stop();
    // A timeline call that never returns would hold the writer, and the exit behind it, for good.
    Task<Status> draining = with_timeout(close_write_queue(write_queue), limit);
    if (Status drained = co_await std::move(draining); !drained) {
      print_stderr_line("memory::shutdown: the timeline write queue did not finish within " +
                        std::to_string(limit.count()) + " ms: " + std::to_string(write_queue.queued()) +
                        " queued writes were not written");
    }
    auto checkpoint = [](database::Connection& c) -> Status {
      ignore_error(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"),
                   "a busy or locked database keeps its log; the next checkpoint takes it");
      return {};
    };
    Task<Status> checkpointing = db.connection().call_within(limit, std::move(checkpoint));
    (void)co_await std::move(checkpointing);  // a checkpoint that did not finish leaves the close to say so
  };
  wait_on(app.executor(), stop(runtime->state, runtime->db, runtime->write_queue,
                               app.try_state<radar::extraction::TodoExtraction>(), limit));
  // Closed, not only checkpointed: the last connection of a file removes its log, and nothing is left
  // for the next start to recover. Work still holding a copy is answered that the connection closed.
  for (database::DatabaseHandle handle : {runtime->db.connection(), runtime->timeline}) {
    if (Status closed = handle.close(limit, drain); !closed) {
      print_stderr_line("memory::shutdown: a database did not close: " + closed.error().what());
    }
  }
}

}  // namespace tavrin::memory
