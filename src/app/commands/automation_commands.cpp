// The app-database commands of automations and artifacts, and the chat title. Each failure is the one
// text the owner gives.
#include <nlohmann/json.hpp>

#include "app/chat_title.hpp"
#include "app/commands/bodies.hpp"
#include "app/timings.hpp"
#include "chat/artifact_versions.hpp"
#include "models/routing/completion.hpp"
#include "scheduler/commands.hpp"
#include "scheduler/executor.hpp"

namespace tavrin::app::commands {

namespace automation_commands_impl {

scheduler::AutomationEnv automation_env(const CommandContext& ctx) { return scheduler::automation_env(ctx.app()); }

Task<CommandReply> artifact_version_reply(Task<Result<database::app::ArtifactVersion>> task) {
  auto version = co_await std::move(task);
  if (!version) co_return command_failure(version.error().what());
  co_return database::app::to_json(*version);
}

}  // namespace automation_commands_impl

using namespace automation_commands_impl;

Task<CommandReply> scheduled_create(CommandContext ctx, json args) {
  Task<Result<nlohmann::ordered_json>> creating =
      scheduler::scheduled_create(automation_env(ctx), scheduler::scheduled_task_input_from_json(args.at("input")));
  co_return co_await result_reply(std::move(creating));
}

Task<CommandReply> scheduled_update(CommandContext ctx, json args) {
  Task<Result<nlohmann::ordered_json>> updating = scheduler::scheduled_update(
      automation_env(ctx), text_arg(args, "id"), scheduler::scheduled_task_input_from_json(args.at("input")));
  co_return co_await result_reply(std::move(updating));
}

Task<CommandReply> scheduled_set_enabled(CommandContext ctx, json args) {
  Task<Result<nlohmann::ordered_json>> setting =
      scheduler::scheduled_set_enabled(automation_env(ctx), text_arg(args, "id"), args.at("enabled").get<bool>());
  co_return co_await result_reply(std::move(setting));
}

Task<CommandReply> scheduled_list_runs(CommandContext ctx, json args) {
  std::optional<std::uint32_t> limit;
  std::optional<std::int64_t> before_id;
  if (args.contains("limit")) limit = args.at("limit").get<std::uint32_t>();
  if (args.contains("beforeId")) before_id = args.at("beforeId").get<std::int64_t>();
  Task<Result<nlohmann::ordered_json>> listing = scheduler::scheduled_list_runs(
      database::app::app_database_of(ctx.app()), text_arg(args, "taskId"), limit, before_id);
  co_return co_await result_reply(std::move(listing));
}

Task<CommandReply> automation_cancel_run(CommandContext ctx, json args) {
  Task<Status> cancelling = scheduler::automation_cancel_run(automation_env(ctx), args.at("runId").get<std::int64_t>());
  co_return co_await null_reply(std::move(cancelling));
}

Task<CommandReply> scheduled_run_now(CommandContext ctx, json args) {
  Task<Result<nlohmann::ordered_json>> running =
      scheduler::run_task_now(scheduler::scheduler_services(ctx.app(), program_timings(ctx.app()).overrides),
                              text_arg(args, "id"));
  co_return co_await result_reply(std::move(running));
}

Task<CommandReply> scheduled_seed_examples(CommandContext ctx, json args) {
  Task<Status> seeding =
      scheduler::scheduled_seed_examples(automation_env(ctx), text_arg(args, "language"), text_arg(args, "timezone"));
  co_return co_await null_reply(std::move(seeding));
}

Task<CommandReply> save_artifact_edit(CommandContext ctx, json args) {
  chat::ArtifactEdit edit{.thread_id = text_arg(args, "threadId"),
                          .artifact_id = text_arg(args, "artifactId"),
                          .rel_path = text_arg(args, "relPath"),
                          .content = text_arg(args, "content"),
                          .kind = text_arg(args, "kind"),
                          .title = text_arg(args, "title"),
                          .language = optional_text_arg(args, "language")};
  Task<Result<database::app::ArtifactVersion>> saving =
      chat::save_artifact_edit(database::app::app_database_of(ctx.app()), std::move(edit));
  co_return co_await artifact_version_reply(std::move(saving));
}

Task<CommandReply> import_artifact(CommandContext ctx, json args) {
  chat::ArtifactImport request{.thread_id = text_arg(args, "threadId"),
                               .src_path = text_arg(args, "srcPath"),
                               .artifact_id = text_arg(args, "artifactId"),
                               .kind = text_arg(args, "kind"),
                               .title = text_arg(args, "title"),
                               .language = optional_text_arg(args, "language"),
                               .source_message_id = optional_text_arg(args, "sourceMessageId")};
  database::app::ArtifactImportTimings timings;
  timings.retry_delay = program_timings(ctx.app()).app.artifact_import_retry;
  Task<Result<database::app::ArtifactVersion>> importing =
      chat::import_artifact(database::app::app_database_of(ctx.app()), std::move(request), std::move(timings));
  co_return co_await artifact_version_reply(std::move(importing));
}

Task<CommandReply> artifact_working_path(CommandContext ctx, json args) {
  Task<Result<std::filesystem::path>> resolving = chat::artifact_working_path(
      database::app::app_database_of(ctx.app()), text_arg(args, "threadId"), text_arg(args, "relPath"));
  auto path = co_await std::move(resolving);
  if (!path) co_return command_failure(path.error().what());
  co_return nlohmann::ordered_json(path->string());
}

Task<CommandReply> chat_generate_title(CommandContext ctx, json args) {
  TitleRequest request;
  request.thread_id = text_arg(args, "threadId");
  request.model = args.value("model", json());
  request.text = text_arg(args, "text");
  request.attachment_names = args.at("attachmentNames").get<std::vector<std::string>>();
  request.defer_local = args.at("deferLocal").get<bool>();
  Task<Result<nlohmann::ordered_json>> titling =
      app::chat_generate_title(std::move(request), default_title_environment(program_timings(ctx.app()).app,
                                                                              models::routing::completion_road_of(ctx.app())));
  co_return co_await result_reply(std::move(titling));
}

}  // namespace tavrin::app::commands
