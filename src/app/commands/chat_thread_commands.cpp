// The stored chat threads as the interface creates and refreshes them, and the error line shown under one.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "database/app/chat.hpp"
#include "database/app/chat_state.hpp"
#include "database/app/codex_threads.hpp"
#include "database/app/db.hpp"

namespace tavrin::app::commands {
namespace {

constexpr std::string_view kUnroutableThreadId =
    "A chat id may hold only printable ASCII characters, with no space at either end: every model request of the "
    "chat carries it in a header. Give the chat another id, such as a UUID.";

}  // namespace

Task<CommandReply> chat_upsert_thread(CommandContext ctx, json args) {
  database::app::ThreadUpsert thread;
  thread.id = args.at("id").get<std::string>();
  thread.agent_id = args.at("agentId").get<std::string>();
  thread.title = args.at("title").get<std::string>();
  thread.model_json = args.contains("model") ? args["model"].dump() : std::string("null");
  thread.created_at = args.at("createdAt").get<std::int64_t>();
  thread.last_message_at = args.at("lastMessageAt").get<std::int64_t>();
  thread.pinned = args.at("pinned").get<bool>();
  thread.access_level = optional_text_arg(args, "accessLevel");
  thread.workspace_path = optional_text_arg(args, "workspacePath");
  thread.approval_mode_id = optional_text_arg(args, "approvalModeId");

  Result<database::app::AppDatabase> db = database::app::app_database_of(ctx.app());
  if (!db) co_return command_failure(db.error().what());
  Task<Status> checking = database::app::ensure_thread_not_channel_owned(*db, thread.id);
  Status not_owned = co_await std::move(checking);
  if (!not_owned) co_return command_failure(not_owned.error().what());
  if (const auto& mode = thread.approval_mode_id;
      mode && *mode != "ask-for-approval" && *mode != "approve-for-me" && *mode != "full-access") {
    co_return command_failure("\"" + *mode + "\" is not an approval mode");
  }
  // A new chat whose id the gateway could not read back would fail every turn; one stored already keeps
  // its refreshes (it can still be read and deleted).
  if (!database::app::thread_id_fits_header(thread.id)) {
    Task<Result<bool>> looking = database::app::thread_exists(*db, thread.id);
    Result<bool> exists = co_await std::move(looking);
    if (!exists) co_return command_failure(exists.error().what());
    if (!*exists) co_return command_failure(std::string(kUnroutableThreadId));
  }
  Task<Status> upserting = database::app::upsert_thread(*db, std::move(thread));
  Status upserted = co_await std::move(upserting);
  if (!upserted) co_return command_failure(upserted.error().what());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> chat_set_thread_error(CommandContext ctx, json args) {
  std::string thread_id = args.at("threadId").get<std::string>();
  Result<database::app::AppDatabase> db = database::app::app_database_of(ctx.app());
  if (!db) co_return command_failure(db.error().what());
  Task<Status> checking = database::app::ensure_thread_not_channel_owned(*db, thread_id);
  Status not_owned = co_await std::move(checking);
  if (!not_owned) co_return command_failure(not_owned.error().what());
  // An unknown thread stores nothing and still succeeds.
  Task<Status> setting =
      database::app::set_thread_error(*db, std::move(thread_id), optional_text_arg(args, "error"));
  Status set = co_await std::move(setting);
  if (!set) co_return command_failure(set.error().what());
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace tavrin::app::commands
