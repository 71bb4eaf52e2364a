// The desktop process's one record of its model plumbing: the routing server's task, port and database
// and the on-device model servers, behind one asynchronous mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>

#include "core/async_mutex.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "database/app/db.hpp"
#include "model_supervisor/server_process.hpp"
#include "model_supervisor/timings.hpp"
#include "models/asr/speech_state.hpp"
#include "models/local_endpoint.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/route_services.hpp"

namespace tavrin::models::routing {

// One running on-device model server as a server slot holds it (its supervisor and owner pipe).
// Dropping it, or replacing a slot's content, ends that server.
using ServerProcess = model_supervisor::ServerProcess;

class UsageWriter;
struct RelayTimings;

// The profile folders whose server credential files were written; each is written once.
struct PreparedCredentials {
  std::mutex mutex;
  std::set<std::filesystem::path> folders;  // guarded by mutex
};

// What the on-device server launches of one routing state share; copies share the prepared folders.
struct LocalLaunchOptions {
  // The program the supervisor mode runs in; this executable when none is named.
  std::optional<std::filesystem::path> supervisor_program;
  // The archive digest the managed runtime's receipt must name before it is started.
  std::string runtime_digest = pinned_runtime_archive_digest();
  std::shared_ptr<PreparedCredentials> prepared = std::make_shared<PreparedCredentials>();
  // The waits of starting, probing and stopping the servers.
  model_supervisor::SupervisorTimings timings{};
};

struct RoutingState {
  std::optional<ServerProcess> chat_server;
  std::optional<ServerProcess> embed_server;
  std::optional<ServerProcess> asr_server;
  std::optional<std::string> last_router_start_error;
  std::optional<std::string> last_chat_error;
  std::optional<std::string> last_embed_error;
  std::optional<std::string> last_asr_error;
  std::optional<TaskHandle> router_task;
  // The serving gateway's usage rows; flushed by the shutdown.
  std::shared_ptr<UsageWriter> usage_writer;
  std::uint16_t port = 0;
  LocalLaunchOptions launch;
  // How long the gateway's relayed upstream streams may stay silent; the defaults when none. Constant
  // after construction.
  std::shared_ptr<const RelayTimings> stream_timings;
  // The gateway's threads and usage rows; the start-up hands the process's database in before the
  // gateway starts.
  Result<database::app::AppDatabase> database = database::app::app_database_not_open();
  // Opens the app database again for a gateway start that finds `database` a failed open, handing a new
  // handle in here itself; none: the failure stands. Set by the start-up with the account's open.
  std::function<Task<Result<database::app::AppDatabase>>()> reopen_database;
  // Where the gateway, its usage rows, the cloud probe and the speech server's idle stop run: the
  // application's executor. Empty: the pool of the coroutine that starts the gateway, which must outlive
  // it. Constant after construction.
  Executor executor;
  // The provider registry the gateway routes by: the program's one store. Constant after construction.
  std::shared_ptr<providers::ProviderStore> providers = providers::unopened_provider_store();
  // Held by a chat server start from its look at the slot to the launch, so that two starts launch one
  // server. Constant after construction.
  std::shared_ptr<AsyncMutex> chat_starts = std::make_shared<AsyncMutex>();
  // The same for the embedding server: overlapping routing starts both find its slot empty. Constant
  // after construction.
  std::shared_ptr<AsyncMutex> embed_starts = std::make_shared<AsyncMutex>();
  // What the gateway's routing steps take beyond the registry: the program's. Constant after construction.
  std::shared_ptr<RouteServices> services = std::make_shared<RouteServices>();
  // What speech recognition keeps: the program's. Constant after construction.
  std::shared_ptr<asr::SpeechState> speech = std::make_shared<asr::SpeechState>();
};

// What the desktop framework keeps as managed state and every user locks.
using SharedRoutingState = std::shared_ptr<AsyncMutexed<RoutingState>>;

// Everything empty and `port` the routing port as it reads now. Created once by the desktop start-up, with
// the program's provider store (none: an unopened one, the built-in providers alone), route services
// (none: empty ones) and speech record (none: a fresh one).
SharedRoutingState new_routing_state(LocalLaunchOptions launch = {},
                                     std::shared_ptr<const RelayTimings> stream_timings = {}, Executor executor = {},
                                     std::shared_ptr<providers::ProviderStore> providers = {},
                                     std::shared_ptr<RouteServices> services = {},
                                     std::shared_ptr<asr::SpeechState> speech = {});

// Called with the lock held: an empty slot is not live; a child that still runs is; a child that has
// exited, or whose status cannot be read, is dropped with its slot emptied and is not live.
bool slot_is_live(std::optional<ServerProcess>& slot);

}  // namespace tavrin::models::routing
