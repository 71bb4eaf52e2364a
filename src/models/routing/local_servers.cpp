#include "models/routing/local_servers.hpp"

#include <array>

#include "core/async_mutex.hpp"
#include "core/http_client.hpp"
#include "models/install/catalog.hpp"
#include "models/install/install_state.hpp"
#include "models/local_endpoint.hpp"
#include "models/routing/launch.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/local_runtime.hpp"

namespace tavrin::models::routing {
namespace {

namespace fs = std::filesystem;

std::string port_text(std::string_view variable, std::uint16_t fallback) {
  return std::to_string(env_port(variable, fallback));
}

// The runtime's llama-server started as `role`; a failure of either step keeps only its text.
Result<ServerProcess> launch_runtime_server(std::vector<std::string> args, std::string_view role,
                                            const LocalLaunchOptions& launch) {
  auto program = llama_server_path();
  if (!program) return fail("can't resolve llama_bin");
  auto launched = launch_llama_server(std::move(args), *program, role, "llama", launch);
  if (!launched) return fail(launched.error().what());
  return launched;
}

}  // namespace

std::vector<std::string> chat_server_args(const fs::path& model, const std::optional<fs::path>& mmproj) {
  std::vector<std::string> args = {"--model", model.string(), "--host", "127.0.0.1", "--port",
                                   port_text("TAVRIN_CHAT_PORT", 41101),
                                   "--ctx-size", "32768", "--n-gpu-layers", "-1"};
  if (mmproj) args.insert(args.end(), {"--mmproj", mmproj->string()});
  return args;
}

std::vector<std::string> embed_server_args(const fs::path& model) {
  return {"--model", model.string(), "--host", "127.0.0.1", "--port",
          port_text("TAVRIN_EMBED_PORT", 41102),
          "--ctx-size", "2048", "--n-gpu-layers", "-1", "--embedding"};
}

std::vector<std::string> asr_server_args(const fs::path& model, const fs::path& mmproj) {
  return {"--model", model.string(), "--mmproj", mmproj.string(), "--host", "127.0.0.1", "--port",
          port_text("TAVRIN_ASR_PORT", 41104),
          "--ctx-size", "4096", "--n-gpu-layers", "-1", "--parallel", "1"};
}

Task<Status> start_chat_server(SharedRoutingState state) {
  Status outcome;
  std::shared_ptr<AsyncMutex> starts;
  {
    auto routing = co_await state->lock();
    starts = routing->chat_starts;
  }
  {
    auto start_lock = co_await starts->lock();
    bool live = false;
    LocalLaunchOptions launch;
    {
      auto routing = co_await state->lock();
      live = slot_is_live(routing->chat_server);
      launch = routing->launch;
    }
    if (!live && local_chat_enabled()) {
      const LocalModelSpec spec = active_chat_model();
      const auto model = install::local_model_file_path(spec);
      if (file_present(model)) {
        auto mmproj = chat_mmproj_path(spec);
        if (!file_present(mmproj)) mmproj.reset();
        if (auto launched = launch_runtime_server(chat_server_args(*model, mmproj), "chat", launch); !launched) {
          outcome = fail(std::move(launched.error()));
        } else {
          set_current_chat_model(spec);
          auto routing = co_await state->lock();
          routing->chat_server.reset();
          routing->chat_server.emplace(std::move(*launched));
        }
      }
    }
  }
  {
    auto routing = co_await state->lock();
    routing->last_chat_error = outcome ? std::nullopt : std::optional<std::string>(outcome.error().what());
  }
  co_return outcome;
}

Task<Status> start_embed_server(SharedRoutingState state) {
  Status outcome;
  std::shared_ptr<AsyncMutex> starts;
  {
    auto routing = co_await state->lock();
    starts = routing->embed_starts;
  }
  {
    // Two routing starts may both have found the slot empty: the second finds the first's server and
    // leaves it be (a second one could not bind the port and would replace the one that did).
    auto start_lock = co_await starts->lock();
    bool live = false;
    LocalLaunchOptions launch;
    {
      auto routing = co_await state->lock();
      live = slot_is_live(routing->embed_server);
      launch = routing->launch;
    }
    const auto model = live ? std::nullopt : embed_model_path();
    if (file_present(model)) {
      if (auto launched = launch_runtime_server(embed_server_args(*model), "embed", launch); !launched) {
        outcome = fail(std::move(launched.error()));
      } else {
        auto routing = co_await state->lock();
        routing->embed_server.reset();
        routing->embed_server.emplace(std::move(*launched));
      }
    }
  }
  auto routing = co_await state->lock();
  routing->last_embed_error = outcome ? std::nullopt : std::optional<std::string>(outcome.error().what());
  co_return outcome;
}

Task<Status> start_asr_server(SharedRoutingState state, asr::AsrConfig config, bool force) {
  auto routing = co_await state->lock();
  const bool wanted = force || routing->speech->dictation_sessions().load() > 0 || config.enabled;
  if (!wanted || config.model != asr::AsrModel::qwen3_asr) co_return Status{};
  if (routing->asr_server) {
    auto status = routing->asr_server->try_wait();
    if (!status) co_return fail("check ASR server process: " + status.error().what());
    if (!*status) co_return Status{};
    routing->asr_server.reset();
  }
  const auto model = asr::asr_model_path();
  const auto mmproj = asr::asr_mmproj_path();
  if (!file_present(model) || !file_present(mmproj)) co_return Status{};
  auto launched = launch_runtime_server(asr_server_args(*model, *mmproj), "asr", routing->launch);
  if (!launched) co_return fail(std::move(launched.error()));
  routing->asr_server.emplace(std::move(*launched));
  co_return Status{};
}

Task<Status> set_local_chat_enabled(SharedRoutingState state, bool enabled) {
  TAVRIN_CO_RETURN_IF_ERROR(save_local_chat_config(enabled));
  if (enabled) co_return Status{};
  std::shared_ptr<AsyncMutex> starts;
  {
    auto routing = co_await state->lock();
    starts = routing->chat_starts;
  }
  std::optional<ServerProcess> chat;
  {
    // A chat start that read the switch before it was written ends first: its server is taken out here,
    // not stored after.
    auto start_lock = co_await starts->lock();
    auto routing = co_await state->lock();
    routing->last_chat_error.reset();
    set_current_chat_model(std::nullopt);
    chat = std::exchange(routing->chat_server, std::nullopt);
  }
  if (chat) (void)co_await model_supervisor::wait_model_supervisor(*chat);
  co_return Status{};
}

Task<asr::LocalServerState> probe_local_server(LocalServerPort endpoint, std::chrono::milliseconds limit) {
  const std::string url = endpoint.plain_http ? "http://127.0.0.1:" + std::to_string(endpoint.port) + "/api/version"
                                              : "https://127.0.0.1:" + std::to_string(endpoint.port) + "/health";
  HttpClientRequest request("GET", url);
  request.timeout = limit;
  auto answer = co_await local_http_client().send(std::move(request));
  if (!answer) co_return asr::LocalServerState::down;
  if (answer->status >= 200 && answer->status <= 299) co_return asr::LocalServerState::up;
  if (answer->status == 503) co_return asr::LocalServerState::loading;
  co_return asr::LocalServerState::down;
}

Task<Result<bool>> stop_outdated_server(std::optional<ServerProcess>& slot) {
  if (!slot) co_return false;
  auto status = slot->try_wait();
  if (!status) co_return fail("inspect outdated llama-server: " + status.error().what());
  if (*status) {
    slot.reset();
    co_return false;
  }
  if (Status stopped = co_await model_supervisor::wait_model_supervisor(*slot); !stopped) {
    co_return fail("stop outdated llama-server: " + stopped.error().what());
  }
  slot.reset();
  co_return true;
}

void register_local_server_control(install::InstallState& installs) {
  using platform::framework::AppHandle;
  install::LocalServerControl control;
  control.stop_outdated_server = [](RoutingState& state, LocalServerRole role) -> Task<Result<bool>> {
    std::optional<ServerProcess>& slot = role == LocalServerRole::chat    ? state.chat_server
                                         : role == LocalServerRole::embed ? state.embed_server
                                                                          : state.asr_server;
    Result<bool> stopped = co_await stop_outdated_server(slot);
    // The record names the model of the chat server in the slot: none is there any more.
    if (stopped && role == LocalServerRole::chat) set_current_chat_model(std::nullopt);
    co_return stopped;
  };
  control.start_server = [](AppHandle app, LocalServerRole role) -> Task<Status> {
    SharedRoutingState state = app.try_state<SharedRoutingState::element_type>();
    if (!state) co_return Status{};
    switch (role) {
      case LocalServerRole::chat: co_return co_await start_chat_server(std::move(state));
      case LocalServerRole::embed: co_return co_await start_embed_server(std::move(state));
      case LocalServerRole::asr: co_return co_await restart_asr_server(std::move(state));
    }
    co_return Status{};
  };
  control.stop_local_servers = [](AppHandle app) -> Task<void> {
    if (SharedRoutingState state = app.try_state<SharedRoutingState::element_type>()) {
      (void)co_await shutdown_routing(std::move(state));
    }
  };
  control.restart_routing = [](AppHandle app) -> Task<Status> {
    co_return co_await restart_routing_after_install(std::move(app));
  };
  installs.set_control(std::move(control));
}

}  // namespace tavrin::models::routing
