// The agent runtime host's commands (install, update preparation, readiness of the shared runtime connection,
// the list of agent runtimes the program can drive, the deep check, the runtime status and the harness log
// answers) and the chat path's run commands (stopping the agent run behind a chat message).
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/update_transport.hpp"
#include "codex/app_server/client.hpp"
#include "codex/app_server/launch.hpp"
#include "codex/app_server/process.hpp"
#include "codex/chat/send_message.hpp"
#include "codex/config.hpp"
#include "codex/deep_check.hpp"
#include "codex/harness_state.hpp"
#include "codex/install.hpp"
#include "codex/run.hpp"
#include "codex/state.hpp"
#include "codex/update.hpp"
#include "core/text.hpp"
#include "database/app/codex_threads.hpp"
#include "database/app/db.hpp"
#include "memory/infra/agent_recall.hpp"
#include "memory/infra/runtime.hpp"
#include "models/routing/mod.hpp"
#include "models/routing/server.hpp"
#include "platform/framework/resources.hpp"

namespace tavrin::app::commands {
namespace {

constexpr std::string_view kDiagnosticsUnavailable = "Development diagnostics are unavailable";

// Starts the routing server when a run needs it; `when_missing` is the answer of a program without routing.
std::function<Task<Status>()> routing_server_starter(platform::framework::AppHandle app, Status when_missing) {
  return [app = std::move(app), when_missing = std::move(when_missing)]() -> Task<Status> {
    auto routing = app.try_state<models::routing::SharedRoutingState::element_type>();
    if (!routing) co_return when_missing;
    Task<Status> starting = models::routing::start_routing_server(std::move(routing));
    co_return co_await std::move(starting);
  };
}

}  // namespace

Task<CommandReply> cancel_message(CommandContext ctx, json args) {
  std::shared_ptr<codex::CodexRuntimeState> runtime = ctx.app().try_state<codex::CodexRuntimeState>();
  if (!runtime) co_return command_failure("the Codex runtime is unavailable");
  std::optional<std::string> key =
      codex::cancel_target_thread_id(optional_text_arg(args, "threadId"), optional_text_arg(args, "sessionId"));
  if (!key) co_return nlohmann::ordered_json(nullptr);
  Result<database::app::AppDatabase> db = database::app::app_database_of(ctx.app());
  if (!db) co_return command_failure(ctx.command(), db.error());
  Task<Status> checking = database::app::ensure_thread_not_channel_owned(*db, *key);
  Status not_owned = co_await std::move(checking);
  if (!not_owned) co_return command_failure(not_owned.error().what());
  Task<Result<bool>> interrupting = codex::interrupt_thread_run(runtime->runs, *key);
  Result<bool> interrupted = co_await std::move(interrupting);
  if (!interrupted) co_return command_failure(interrupted.error().message());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> interrupt_turn(CommandContext ctx, json args) {
  const std::string thread_id = args.at("threadId").get<std::string>();
  const std::string turn_id = args.at("turnId").get<std::string>();
  Result<database::app::AppDatabase> db = database::app::app_database_of(ctx.app());
  if (!db) co_return command_failure(ctx.command(), db.error());
  Task<Status> checking = database::app::ensure_codex_thread_not_channel_owned(*db, thread_id);
  Status not_owned = co_await std::move(checking);
  if (!not_owned) co_return command_failure(not_owned.error().what());

  std::shared_ptr<codex::CodexRuntimeState> runtime = ctx.app().try_state<codex::CodexRuntimeState>();
  if (!runtime) co_return command_failure("the Codex runtime is unavailable");
  std::shared_ptr<codex::AppServerClient> client;
  if (std::optional<codex::TurnBinding> bound = codex::interrupt_bound_turn(runtime->runs, thread_id, turn_id)) {
    client = bound->client;
  }
  if (!client) {
    // The turn belongs to no run of this process: interrupt it on the shared connection.
    Task<Result<std::shared_ptr<codex::AppServerClient>>> connecting = codex::codex_runtime_client(runtime);
    Result<std::shared_ptr<codex::AppServerClient>> connected = co_await std::move(connecting);
    if (!connected) co_return command_failure(connected.error().what());
    client = std::move(*connected);
  }
  Task<Status> interrupting = codex::turn::send_turn_interrupt(*client, thread_id, turn_id);
  Status interrupted = co_await std::move(interrupting);
  if (!interrupted) co_return command_failure(interrupted.error().message());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> send_message(CommandContext ctx, json args) {
  codex::ChatMessageArguments chat;
  if (auto it = args.find("messages"); it != args.end()) chat.messages = *it;
  chat.thread_id = optional_text_arg(args, "threadId");
  if (auto it = args.find("model"); it != args.end()) chat.model = *it;
  chat.workspace_path = optional_text_arg(args, "workspacePath");
  std::optional<platform::framework::InterfaceChannel> channel;
  if (auto it = args.find("onChunk"); it != args.end()) {
    channel = platform::framework::InterfaceChannel::from_argument(ctx.app().channel_routes(), *it);
  }
  args = json();  // the arguments the command does not use are released unread

  codex::ChatMessageServices services;
  services.runtime = ctx.app().try_state<codex::CodexRuntimeState>();
  services.database = database::app::app_database_of(ctx.app());
  if (auto memory = ctx.app().try_state<memory::MemoryRuntime>()) services.memory = memory::agent_recall_sources(*memory, ctx.app(), shared_real_clock());
  services.ensure_routing_server = routing_server_starter(ctx.app(), Status{});
  codex::InterfaceChannelChunkSink on_chunk(std::move(channel));
  Task<Status> sending = codex::send_chat_message(std::move(services), std::move(chat), on_chunk);
  Status sent = co_await std::move(sending);
  if (!sent) co_return command_failure(sent.error().message());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> ensure_codex_ready(CommandContext ctx, json /*args*/) {
  auto state = ctx.app().try_state<codex::CodexRuntimeState>();
  if (!state) co_return state_not_managed(ctx.command());
  std::function<Task<Status>()> routing_server;
  if (auto routing = ctx.app().try_state<models::routing::SharedRoutingState::element_type>()) {
    routing_server = [routing]() { return models::routing::start_routing_server(routing); };
  }
  auto connecting = codex::ensure_codex_runtime(std::move(state), std::move(routing_server));
  auto client = co_await std::move(connecting);
  if (!client) co_return command_failure(client.error().what());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> install_codex(CommandContext ctx, json /*args*/) {
  co_return co_await null_reply(codex::install_codex_runtime(ctx.app()));
}

Task<CommandReply> list_harnesses(CommandContext ctx, json /*args*/) {
  // The harness state is only asked for, as the command surface asks for every state a command takes.
  if (!ctx.app().try_state<codex::HarnessState>()) co_return state_not_managed(ctx.command());
  co_return nlohmann::ordered_json::array({codex::codex_runtime_install_state()});
}

Task<CommandReply> prepare_codex_update(CommandContext ctx, json args) {
  const auto rid = args.at("updateRid").get<std::uint32_t>();
  if (!ctx.window()) co_return command_failure("update is no longer available: the command has no calling window");
  auto resources = ctx.window()->resources();
  if (!resources) co_return command_failure("update is no longer available: " + resources.error().what());
  std::shared_ptr<AppUpdate> found = (*resources)->get<AppUpdate>(rid);
  if (!found) co_return command_failure("update is no longer available: resource id " + std::to_string(rid) + " is invalid");
  codex::OfferedUpdate update{found->update.version, found->update.download_url, found->update.signature,
                              found->update.raw_json};
  Task<Status> preparing = codex::prepare_runtime_for_update(ctx.app(), std::move(update), app_updater_config(update_check_options(ctx.app())).public_key);
  co_return co_await null_reply(std::move(preparing));
}

Task<CommandReply> codex_deep_check(CommandContext ctx, json /*args*/) {
  auto state = ctx.app().try_state<codex::CodexRuntimeState>();
  if (!state) co_return state_not_managed(ctx.command());
  codex::DeepCheckServices services;
  services.ensure_routing_server =
      routing_server_starter(ctx.app(), fail("local_router_unavailable: the routing state is not set up"));
  Task<codex::DeepCheckReport> checking = codex::codex_deep_check(std::move(state), std::move(services));
  codex::DeepCheckReport report = co_await std::move(checking);
  co_return codex::deep_check_report_json(report);
}

Task<CommandReply> codex_status(CommandContext /*ctx*/, json /*args*/) {
  auto layout = codex::codex_runtime_root();
  if (!layout) co_return command_failure(layout.error().what());
  nlohmann::ordered_json status;
  status["installed"] = codex::read_pinned_codex_runtime(*layout).has_value();
  status["version"] = std::string(codex::pinned_runtime_version());
  status["home"] = lossy_utf8(layout->root.string());
  co_return status;
}

// The harness's developer log does not exist in this program: logging reads as off and cannot be turned on.
// Both take the harness state every desktop start registers, not the agent runtime's, which exists only
// for a signed-in account: signed out the interface still gets its answer.
Task<CommandReply> get_harness_debug_logging(CommandContext ctx, json /*args*/) {
  if (!ctx.app().try_state<codex::HarnessState>()) co_return state_not_managed(ctx.command());
  co_return nlohmann::ordered_json(false);
}

Task<CommandReply> set_harness_debug_logging(CommandContext ctx, json /*args*/) {
  if (!ctx.app().try_state<codex::HarnessState>()) co_return state_not_managed(ctx.command());
  co_return command_failure(std::string(kDiagnosticsUnavailable));
}

Task<CommandReply> open_harness_log(CommandContext /*ctx*/, json /*args*/) {
  co_return command_failure(std::string(kDiagnosticsUnavailable));
}

}  // namespace tavrin::app::commands
