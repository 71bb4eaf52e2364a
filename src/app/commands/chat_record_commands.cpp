// The interface's commands over its stored chats, their artifact versions and the automation records:
// loading and saving chats and their small state, reading versions, and listing, previewing, approving
// and maintaining automations. Each failure reaches the interface as the one text its owner gives.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "database/app/artifacts.hpp"
#include "database/app/chat.hpp"
#include "database/app/chat_state.hpp"
#include "database/app/codex_threads.hpp"
#include "core/time.hpp"
#include "database/app/db.hpp"
#include "scheduler/commands.hpp"

namespace tavrin::app::commands {
namespace chat_record_commands_impl {

using database::app::AppDatabase;

// The open database after the channel check of `thread_id`: a thread a messaging channel owns is managed
// from Settings.
Task<Result<AppDatabase>> database_for_change(const CommandContext& ctx, std::optional<std::string> thread_id) {
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, database::app::app_database_of(ctx.app()));
  if (thread_id) {
    Task<Status> checking = database::app::ensure_thread_not_channel_owned(db, std::move(*thread_id));
    TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(checking));
  }
  co_return db;
}

}  // namespace chat_record_commands_impl

using namespace chat_record_commands_impl;

Task<CommandReply> chat_load_all(CommandContext ctx, json /*args*/) {
  auto db = database::app::app_database_of(ctx.app());
  if (!db) co_return command_failure(db.error().what());
  auto state = co_await database::app::load_chat_state(*db);
  if (!state) co_return command_failure(state.error().what());
  co_return database::app::to_json(*state);
}

Task<CommandReply> chat_load_messages(CommandContext ctx, json args) {
  auto db = database::app::app_database_of(ctx.app());
  if (!db) co_return command_failure(db.error().what());
  auto messages = co_await database::app::load_messages(*db, text_arg(args, "threadId"));
  if (!messages) co_return command_failure(messages.error().what());
  if (!*messages) co_return nlohmann::ordered_json(nullptr);
  co_return std::move(**messages);
}

Task<CommandReply> chat_save_messages(CommandContext ctx, json args) {
  std::string thread_id = text_arg(args, "threadId");
  const bool changed = args.contains("contentChanged") && args["contentChanged"].is_boolean() &&
                       args["contentChanged"].get<bool>();
  auto db = co_await database_for_change(ctx, thread_id);
  if (!db) co_return command_failure(db.error().what());
  const std::int64_t now = now_epoch_ms(*db->clock());
  co_return result_reply(
      co_await database::app::save_messages(*db, std::move(thread_id), args.at("messages").dump(), now, changed));
}

Task<CommandReply> chat_set_pending_turn(CommandContext ctx, json args) {
  std::string thread_id = text_arg(args, "threadId");
  auto db = co_await database_for_change(ctx, thread_id);
  if (!db) co_return command_failure(db.error().what());
  co_return co_await null_reply(
      database::app::set_pending_turn(*db, std::move(thread_id), args.at("pending").get<bool>()));
}

Task<CommandReply> chat_set_active_thread(CommandContext ctx, json args) {
  std::optional<std::string> thread_id = optional_text_arg(args, "threadId");
  auto db = co_await database_for_change(ctx, thread_id);
  if (!db) co_return command_failure(db.error().what());
  co_return co_await null_reply(database::app::set_active_thread(*db, std::move(thread_id)));
}

Task<CommandReply> chat_mark_read(CommandContext ctx, json args) {
  auto db = database::app::app_database_of(ctx.app());
  if (!db) co_return command_failure(db.error().what());
  co_return co_await null_reply(
      database::app::mark_thread_read(*db, text_arg(args, "threadId"), args.at("revision").get<std::int64_t>()));
}

Task<CommandReply> chat_list_artifacts(CommandContext ctx, json args) {
  auto db = database::app::app_database_of(ctx.app());
  if (!db) co_return command_failure(db.error().what());
  auto versions = co_await database::app::list_thread_artifact_versions(*db, text_arg(args, "threadId"));
  if (!versions) co_return command_failure(versions.error().what());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const database::app::ArtifactVersion& version : *versions) out.push_back(database::app::to_json(version));
  co_return out;
}

// A version is found by thread and content hash alone; the relative path plays no part. Up to 25 MiB is
// read on the blocking pool.
Task<CommandReply> read_artifact_blob(CommandContext /*ctx*/, json args) {
  auto work = [thread_id = text_arg(args, "threadId"), hash = text_arg(args, "commitSha")] {
    return database::app::read_artifact_version(thread_id, hash);
  };
  Result<Bytes> bytes = co_await run_blocking(std::move(work));
  if (!bytes) co_return command_failure(bytes.error().what());
  co_return raw_bytes_reply(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Task<CommandReply> scheduled_list(CommandContext ctx, json /*args*/) {
  co_return co_await result_reply(scheduler::scheduled_list(database::app::app_database_of(ctx.app())));
}

Task<CommandReply> scheduled_get(CommandContext ctx, json args) {
  co_return co_await result_reply(
      scheduler::scheduled_get(database::app::app_database_of(ctx.app()), text_arg(args, "id")));
}

Task<CommandReply> scheduled_preview(CommandContext ctx, json args) {
  const scheduler::AutomationEnv env = scheduler::automation_env(ctx.app());
  co_return scheduler::scheduled_preview(args.at("input"), now_epoch_ms(*env.clock));
}

Task<CommandReply> automations_list_runs(CommandContext ctx, json args) {
  std::optional<std::uint32_t> limit;
  if (auto it = args.find("limit"); it != args.end() && it->is_number_integer()) limit = it->get<std::uint32_t>();
  co_return co_await result_reply(scheduler::automations_list_runs(database::app::app_database_of(ctx.app()),
                                                                         optional_text_arg(args, "taskId"), limit));
}

Task<CommandReply> automation_approve_run(CommandContext ctx, json args) {
  co_return co_await null_reply(
      scheduler::automation_approve_run(scheduler::automation_env(ctx.app()), args.at("runId").get<std::int64_t>()));
}

Task<CommandReply> ensure_workflow_automation(CommandContext ctx, json args) {
  co_return co_await result_reply(
      scheduler::ensure_workflow_automation(scheduler::automation_env(ctx.app()), text_arg(args, "name")));
}

Task<CommandReply> scheduled_delete(CommandContext ctx, json args) {
  co_return co_await null_reply(
      scheduler::scheduled_delete(scheduler::automation_env(ctx.app()), text_arg(args, "id")));
}

Task<CommandReply> scheduled_dismiss_attention(CommandContext ctx, json args) {
  co_return co_await null_reply(scheduler::scheduled_dismiss_attention(
      scheduler::automation_env(ctx.app()), text_arg(args, "taskId"), args.at("failedAt").get<std::int64_t>()));
}

Task<CommandReply> scheduled_acknowledge_examples(CommandContext ctx, json args) {
  co_return co_await null_reply(scheduler::scheduled_acknowledge_examples(
      scheduler::automation_env(ctx.app()), args.at("exampleIds").get<std::vector<std::string>>()));
}

}  // namespace tavrin::app::commands
