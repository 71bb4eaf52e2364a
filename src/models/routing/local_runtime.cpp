#include "models/routing/local_runtime.hpp"

#include <cstdio>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/json_optional.hpp"
#include "core/log.hpp"
#include "model_supervisor/timings.hpp"
#include "models/asr/config.hpp"
#include "models/install/catalog.hpp"
#include "models/install/runtime.hpp"
#include "models/manifest.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/local_servers.hpp"
#include "models/routing/server.hpp"
#include "platform/process_tree.hpp"

namespace tavrin::models::routing {
namespace {

namespace fw = platform::framework;

// On the terminal and in the log file: a gateway or model server that did not start leaves chat without a
// model, and the log is where the user looks for why.
void log_line(const std::string& line) { say_and_log(LogLevel::warn, line); }

SharedRoutingState routing_state_of(const fw::AppHandle& app) { return app.state<SharedRoutingState::element_type>(); }

Task<void> probe_into(LocalServerPort endpoint, std::chrono::milliseconds limit,
                      std::shared_ptr<std::optional<asr::LocalServerState>> out, AsyncEvent done) {
  out->emplace(co_await probe_local_server(endpoint, limit));
  done.set();
}

}  // namespace

RoutingStartSteps default_routing_start_steps() {
  return {
      .start_router = [](SharedRoutingState state) { return start_routing_server(std::move(state)); },
      .ensure_runtime = [](fw::AppHandle app, bool require_binary) { return install::ensure_runtime_current(std::move(app), require_binary); },
  };
}

Task<Status> run_routing_start(fw::AppHandle app, bool check_runtime, RoutingStartSteps steps) {
  SharedRoutingState state = routing_state_of(app);
  TAVRIN_CO_RETURN_IF_ERROR(platform::check_sidecar_spawn_allowed());

  if (Status router = co_await steps.start_router(state); !router) {
    log_line("[routing] in-process router unavailable: " + router.error().what());
  }
  if (check_runtime) {
    if (Status runtime = co_await steps.ensure_runtime(app, false); !runtime) {
      log_line("[sre] local AI runtime upgrade failed: " + runtime.error().what());
    }
  }
  bool embed_needed = false, chat_needed = false, asr_needed = false;
  {
    auto routing = co_await state->lock();
    embed_needed = !slot_is_live(routing->embed_server);
    chat_needed = !slot_is_live(routing->chat_server);
    asr_needed = !slot_is_live(routing->asr_server);
  }
  if (embed_needed) {
    if (Status started = co_await start_embed_server(state); !started) {
      log_line("[sre] embed llama-server failed to start: " + started.error().what());
    }
  }
  if (chat_needed) {
    if (Status started = co_await start_chat_server(state); !started) {
      log_line("[sre] chat llama-server failed to start: " + started.error().what());
    }
  }
  if (asr_needed) {
    if (Status started = co_await restart_asr_server(state); !started) {
      log_line("[sre] asr llama-server failed to start: " + started.error().what());
    }
  }
  co_return Status{};
}

Task<Status> start_routing(fw::AppHandle app) {
  RoutingStartSteps steps = default_routing_start_steps();
  co_return co_await run_routing_start(std::move(app), true, std::move(steps));
}

Task<Status> restart_routing_after_install(fw::AppHandle app) {
  RoutingStartSteps steps = default_routing_start_steps();
  co_return co_await run_routing_start(std::move(app), false, std::move(steps));
}

Task<void> routing_cold_start(fw::AppHandle app) {
  if (Status started = co_await start_routing(std::move(app)); !started) {
    log_line("models::routing::start_routing (cold start): " + started.error().what());
  }
}

Task<Status> restart_asr_server(SharedRoutingState state) {
  asr::AsrConfig config = asr::load_asr_config();
  bool force = false;
  {
    auto routing = co_await state->lock();
    force = routing->speech->meeting_transcription_wanted().load();
  }
  Status outcome = co_await start_asr_server(state, std::move(config), force);
  auto routing = co_await state->lock();
  routing->last_asr_error = outcome ? std::nullopt : std::optional<std::string>(outcome.error().what());
  co_return outcome;
}

Task<Status> shutdown_routing(SharedRoutingState state) {
  std::optional<TaskHandle> router;
  std::shared_ptr<UsageWriter> usage;
  std::optional<ServerProcess> servers[5];
  std::shared_ptr<AsyncMutex> chat_starts, embed_starts;
  {
    auto routing = co_await state->lock();
    chat_starts = routing->chat_starts;
    embed_starts = routing->embed_starts;
    router = std::exchange(routing->router_task, std::nullopt);
    usage = std::exchange(routing->usage_writer, nullptr);
    // Awaited under the lock: a start meanwhile would find no task and bind the port the old server
    // still holds. The gateway's handlers never take this lock.
    if (router) {
      router->abort();
      co_await router->join();
    }
    set_current_chat_model(std::nullopt);
    servers[0] = std::exchange(routing->chat_server, std::nullopt);
    servers[1] = std::exchange(routing->embed_server, std::nullopt);
    servers[2] = std::exchange(routing->asr_server, std::nullopt);
  }
  {
    // A chat or embedding start under way launches without the routing lock and stores its server after
    // the take above: it ends first, and its server goes too.
    auto chat_start = co_await chat_starts->lock();
    auto embed_start = co_await embed_starts->lock();
    auto routing = co_await state->lock();
    set_current_chat_model(std::nullopt);
    servers[3] = std::exchange(routing->chat_server, std::nullopt);
    servers[4] = std::exchange(routing->embed_server, std::nullopt);
  }
  // The rows of the requests answered so far, before the process may end.
  if (usage) co_await usage->flush();
  Status outcome;
  for (auto& server : servers) {
    if (!server) continue;
    Status stopped = co_await model_supervisor::wait_model_supervisor(*server);
    if (!stopped && outcome) outcome = std::move(stopped);
  }
  co_return outcome;
}

Task<void> shutdown_routing_task(platform::framework::AppHandle app) {
  if (SharedRoutingState state = app.try_state<SharedRoutingState::element_type>()) {
    (void)co_await shutdown_routing(std::move(state));
  }
}

Task<nlohmann::ordered_json> routing_status(SharedRoutingState state) {
  bool running = false;
  std::uint16_t port = 0;
  std::optional<std::string> last_error;
  std::chrono::milliseconds limit{};
  {
    auto routing = co_await state->lock();
    running = routing->router_task && !routing->router_task->finished();
    port = routing->port;
    last_error = routing->last_router_start_error;
    limit = routing->launch.timings.health_probe;
  }
  // Both probes are in flight together; each is bounded by the probe limit.
  auto executor = co_await boost::asio::this_coro::executor;
  auto chat_done = std::make_shared<std::optional<asr::LocalServerState>>();
  AsyncEvent chat_event;
  spawn(executor, probe_into(local_server_port(LocalServerRole::chat), limit, chat_done, chat_event),
        "chat health probe");
  const asr::LocalServerState embed = co_await probe_local_server(local_server_port(LocalServerRole::embed), limit);
  (void)co_await chat_event.wait();
  const asr::LocalServerState chat = chat_done->value_or(asr::LocalServerState::down);

  nlohmann::ordered_json out;
  out["running"] = running;
  out["port"] = port;
  out["healthy"] = running;
  out["last_router_start_error"] = value_or_null(last_error);
  out["chat_llama"] = chat == asr::LocalServerState::up;
  out["chat_state"] = asr::local_server_state_name(chat);
  out["embed_llama"] = embed == asr::LocalServerState::up;
  out["embed_state"] = asr::local_server_state_name(embed);
  out["chat_model_served"] = nullptr;
  out["embed_model_served"] = nullptr;
  co_return out;
}

namespace {

// A folder of the program's name is not the program.
bool regular_file_at(const std::optional<std::filesystem::path>& path) {
  std::error_code ec;
  return path && std::filesystem::is_regular_file(*path, ec);
}

}  // namespace

bool runtime_ready(std::string_view runtime_digest) {
  auto program = llama_server_path();
  if (!regular_file_at(program)) return false;
  return !verify_runtime_binary(*program, runtime_digest).has_value();
}

nlohmann::ordered_json local_runtime_status(const LocalModelSpec& model, std::string_view runtime_digest) {
  const bool ready = runtime_ready(runtime_digest);
  const InstallManifest manifest = load_install_manifest();
  nlohmann::ordered_json out;
  out["installed"] = ready;
  out["runtime_present"] = ready;
  out["runtime_on_disk"] = regular_file_at(llama_server_path());
  out["chat_model_present"] = file_present(install::local_model_file_path(model));
  out["mmproj_present"] = file_present(chat_mmproj_path(model));
  out["embed_model_present"] = file_present(embed_model_path());
  out["runtime_version"] = value_or_null(manifest.runtime_version);
  out["chat_model_id"] = value_or_null(manifest.chat_model_id);
  out["embed_model_id"] = value_or_null(manifest.embed_model_id);
  return out;
}

}  // namespace tavrin::models::routing
