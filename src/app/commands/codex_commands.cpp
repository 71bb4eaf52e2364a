// The chat path's run commands: stopping the agent run behind a chat message.
#include "app/commands/bodies.hpp"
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

}  // namespace tavrin::app::commands
