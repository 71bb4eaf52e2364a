// The memory runtime: brought up once by the desktop setup (`init_memory`: the default vault's memory
// index, the timeline database, the start-up scan that rebuilds a damaged index from the vault's files,
// then the bridge, jobs and watchers) and registered as application state, through which the memory
// commands and the capture's timeline writes reach memory; `shutdown_memory` drains the timeline write
// queue and checkpoints the index at exit.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "database/app/db.hpp"
#include "database/database_thread.hpp"
#include "database/vault/memory_db.hpp"
#include "mcp_memory/bridge_client.hpp"
#include "memory/infra/folders.hpp"
#include "memory/infra/write_queue.hpp"
#include "memory/vault/watcher.hpp"
#include "models/routing/completion.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory {

inline constexpr std::string_view kVaultDbCell = "memory-vault-db";

struct MemoryState;  // memory/infra/state.hpp
struct MemoryRegistrations;  // memory/startup.hpp
std::shared_ptr<MemoryState> new_memory_state();

// Shared handles only: a copy reaches the same connections and the same state.
struct MemoryRuntime {
  database::vault::Db db;             // the default vault's memory index
  database::DatabaseHandle timeline;  // timeline.sqlite
  std::filesystem::path root;         // <memory root>/default
  TimelineWriteQueue write_queue;     // the capture rows' way into `timeline`, closed at shutdown
  // The records its work shares and the watchers it started. It holds no application: the runtime is
  // the application's state, and a handle kept here would keep the application alive for ever.
  std::shared_ptr<MemoryState> state = new_memory_state();
  // The program's road to a model: the provider registry its embedder is looked up in, and the routed
  // completions of its jobs with their usage rows. Set by the start-up; an unopened registry until then.
  models::routing::CompletionRoad model_road{};

  // The default vault with the runtime's record of its own writes, its change events to `app`.
  VaultHandle vault_handle(std::optional<platform::framework::AppHandle> app) const;
};

// The running memory bridge: the credentials it stored and its serving task, aborted at shutdown.
struct MemoryBridgeState {
  mcp_memory::MemoryBridge credentials;
  TaskHandle serving;
};

struct MemoryStartup {
  MemoryRuntime runtime;
  std::optional<MemoryBridgeState> bridge;
};

// The status cell memory-vault-db as the index opening reports to it (errors by their outer text).
database::vault::MemoryDbHealth vault_db_health();

// The memory root's vault folder, seeded, with its index and the timeline database open, and the
// timeline write queue started. Its writer runs on the executor this is awaited on, which must be one
// that lives on (the shared runtime's, as init_memory does): a current-thread runtime would never end.
[[nodiscard]] Task<Result<MemoryRuntime>> open_memory_runtime();

// Scans the vault into its index; a scan that meets a damaged index checkpoints it, rebuilds it from
// the files and scans again. The runtime comes back, with the new `db` after a rebuild.
[[nodiscard]] Task<Result<MemoryRuntime>> scan_vault_bootstrap(MemoryRuntime runtime);

// The scan of the vault's page files into the index, passed in so the start-up can be driven without
// the page store; answers the number of pages indexed. The pages' events go to `app`.
using VaultScan = std::function<Task<Result<std::size_t>>(const VaultHandle&)>;
[[nodiscard]] Task<Result<MemoryRuntime>> scan_vault_bootstrap(MemoryRuntime runtime, VaultScan scan,
                                                               std::optional<platform::framework::AppHandle> app);

inline constexpr std::size_t kBackgroundPageBytes = 1024 * 1024;
inline constexpr std::size_t kStartupScanBytes = std::size_t{1} << 20;
inline constexpr std::size_t kStartupScanPages = 1000;

// What the start-up runs with; the defaults are the program's own.
struct MemoryStartupOptions {
  VaultScan scan = {};                       // the start-up scan; the page store's when empty
  vault::WatcherTimings watcher_timings = {};
  // The application the vault's events, the jobs' agent turns and the bridge's events go to; none: they
  // go nowhere and the jobs' agent turns fail.
  std::optional<platform::framework::AppHandle> app = {};
  // The services record the jobs run with; none: its stand-ins.
  std::shared_ptr<const MemoryRegistrations> services = {};
  // The app database whose secret store keeps the bridge's credentials; none: the bridge does not start.
  database::app::AppDatabaseSource app_database = {};
  // The runtime's road to a model (MemoryRuntime::model_road); none: the built-in providers, no usage rows.
  models::routing::CompletionRoad model_road = {};
  // A new or changed page file larger than this is indexed by the vault watcher once the start-up is
  // done, not during it: one note of a million links must not hold the program's start.
  std::size_t background_page_bytes = kBackgroundPageBytes;
  // What start-up waits for of new or changed pages, in walk order: once the pages indexed hold this many
  // bytes or number this many, the vault watcher indexes the rest once the start-up is done, so that a
  // vault of thousands of pages saved from elsewhere does not hold the program's start either.
  std::size_t startup_scan_bytes = kStartupScanBytes;
  std::size_t startup_scan_pages = kStartupScanPages;
  // Requested when the person quits while the start-up runs: the scan gives up, and so does start-up.
  std::stop_token quit = {};
};

// Once per process, on the setup thread, waiting there for the asynchronous steps. Never fails: every
// failure is printed ("memory::init failed: ...") and gives no result or a missing part. The vault is
// watched from before its scan on, so nothing saved while the program starts goes unseen.
std::optional<MemoryStartup> init_memory(const Executor& executor, MemoryStartupOptions options = {});
// Why memory did not start, kept on the application by init_memory for the texts of the commands that need it.
struct MemoryStartFailure {
  std::string cause;
};

// The refusal of a command that needs memory when there is none (`what` is what the command could not do,
// "read the page"): it asks a signed-out user to sign in, names the cause when memory failed to start, and
// says to wait while it is still starting.
std::string memory_unavailable_text(const platform::framework::AppHandle& app, std::string_view what);

// The desktop's: in `app`, on its executor, with the services record its start-up registered.
std::optional<MemoryStartup> init_memory(const platform::framework::AppHandle& app);

// At exit: stops the memory bridge, lets the timeline write queue apply what is queued and closes it, then checkpoints the
// registered runtime's index and closes its index and timeline connections; does nothing when none is registered.
// Each of the queue's end, the checkpoint and the closes waits at most `limit`: what is still queued then is
// reported on standard error as not written, and the exit goes on. The index's writes that live only there
// (made with call_kept) get `drain` more before they are given up and named on standard error.
void shutdown_memory(const platform::framework::AppHandle& app,
                     std::chrono::milliseconds limit = std::chrono::seconds(5),
                     std::chrono::milliseconds drain = std::chrono::milliseconds(0));

}  // namespace tavrin::memory
