// The agent runtime host's commands (readiness of the shared runtime connection, the list of agent runtimes the
// program can drive) and the chat path's run commands (stopping the agent run behind a chat message).
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "codex/app_server/launch.hpp"
#include "codex/app_server/process.hpp"
#include "codex/config.hpp"
#include "codex/run.hpp"
#include "codex/state.hpp"
#include "database/app/codex_threads.hpp"
#include "database/app/db.hpp"

namespace tavrin::app::commands {
namespace {

std::optional<std::string> optional_text(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Task<CommandReply> cancel_message(CommandContext ctx, json args) {
  std::shared_ptr<codex::CodexRuntimeState> runtime = ctx.app().try_state<codex::CodexRuntimeState>();
  if (!runtime) co_return command_failure("the Codex runtime is unavailable");
  std::optional<std::string> key =
      codex::cancel_target_thread_id(optional_text(args, "threadId"), optional_text(args, "sessionId"));
  if (!key) co_return nlohmann::ordered_json(nullptr);
  Task<Result<database::app::AppDatabase>> opening = database::app::open_app_database();
  Result<database::app::AppDatabase> db = co_await std::move(opening);
  if (!db) co_return command_failure(ctx.command(), db.error());
  Task<Status> checking = database::app::ensure_thread_not_channel_owned(*db, *key);
  Status not_owned = co_await std::move(checking);
  if (!not_owned) co_return command_failure(not_owned.error().message());
  Task<Result<bool>> interrupting = codex::interrupt_thread_run(runtime->runs, *key);
  Result<bool> interrupted = co_await std::move(interrupting);
  if (!interrupted) co_return command_failure(interrupted.error().message());
  co_return nlohmann::ordered_json(nullptr);
}


Task<CommandReply> ensure_codex_ready(CommandContext ctx, json /*args*/) {
  auto state = ctx.app().try_state<codex::CodexRuntimeState>();
  if (!state) co_return command_failure("state not managed for the agent runtime");
  auto connecting = codex::codex_runtime_client(std::move(state));
  auto client = co_await std::move(connecting);
  if (!client) co_return command_failure(client.error().what());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> list_harnesses(CommandContext /*ctx*/, json /*args*/) {
  bool ready = false;
  if (auto located = codex::managed_codex_home()) ready = codex::read_pinned_codex_runtime(located->layout).has_value();
  nlohmann::ordered_json info;
  info["id"] = "codex";
  info["name"] = "Codex";
  info["status"] = ready ? "ready" : "missing";
  info["version"] = std::string(codex::pinned_runtime_version());
  info["models"] = nlohmann::ordered_json::array();
  info["default_model"] = nullptr;
  info["default_reasoning_effort"] = nullptr;
  nlohmann::ordered_json capabilities;
  for (const char* name : {"interactive_permissions", "clarifying_questions", "image_attachments", "file_attachments",
                           "partial_messages"}) {
    capabilities[name] = true;
  }
  info["capabilities"] = std::move(capabilities);
  co_return nlohmann::ordered_json::array({std::move(info)});
}

}  // namespace tavrin::app::commands
