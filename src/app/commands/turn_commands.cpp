// The agent turn's commands: answers to approval prompts and questions, the model's artifact
// registration and a chat's approval mode.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "codex/state.hpp"
#include "codex/turn/commands.hpp"
#include "codex/turn/pending_approvals.hpp"
#include "database/app/codex_threads.hpp"
#include "database/app/db.hpp"

namespace tavrin::app::commands {

namespace {

// Failures reach the interface as the body's own text.
CommandReply turn_text_failure(const Error& error) { return command_failure(error.what()); }

// The chat of an agent thread may belong to a messaging-channel conversation.
Task<Status> check_channel_ownership(Result<database::app::AppDatabase> db, std::string codex_thread_id) {
  if (!db) co_return fail(db.error());
  Task<Status> checking = database::app::ensure_codex_thread_not_channel_owned(*db, std::move(codex_thread_id));
  Status checked = co_await std::move(checking);
  co_return checked;
}

codex::turn::ChannelOwnershipCheck request_channel_check(const CommandContext& ctx) {
  return [db = database::app::app_database_of(ctx.app())](std::string codex_thread_id) {
    return check_channel_ownership(db, std::move(codex_thread_id));
  };
}

std::shared_ptr<codex::PendingApprovalRegistry> approval_registry(const CommandContext& ctx) {
  auto state = ctx.app().try_state<codex::CodexRuntimeState>();
  if (!state) return nullptr;
  return state->pending_approvals;
}

}  // namespace

Task<CommandReply> respond_to_approval(CommandContext ctx, json args) {
  auto registry = approval_registry(ctx);
  if (!registry) co_return state_not_managed(ctx.command());
  auto decision = codex::turn::parse_decision(args.at("decision").get<std::string>());
  if (!decision) co_return command_failure("unknown decision");
  std::string request_id = args.at("requestId").get<std::string>();
  Task<Status> answering =
      codex::turn::respond_to_approval(*registry, request_channel_check(ctx), std::move(request_id), *decision);
  Status answered = co_await std::move(answering);
  if (!answered) co_return turn_text_failure(answered.error());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> respond_to_user_input(CommandContext ctx, json args) {
  auto registry = approval_registry(ctx);
  if (!registry) co_return state_not_managed(ctx.command());
  std::string request_id = args.at("requestId").get<std::string>();
  json answers = args.contains("answers") ? args.at("answers") : json(nullptr);
  Task<Status> answering = codex::turn::respond_to_user_input(*registry, request_channel_check(ctx),
                                                             std::move(request_id), std::move(answers));
  Status answered = co_await std::move(answering);
  if (!answered) co_return turn_text_failure(answered.error());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> set_thread_approval_mode(CommandContext ctx, json args) {
  auto db = database::app::app_database_of(ctx.app());
  if (!db) co_return turn_text_failure(db.error());
  std::string thread_id = args.at("threadId").get<std::string>();
  std::string mode_id = args.at("modeId").get<std::string>();
  Task<Status> setting = codex::turn::set_thread_approval_mode(*db, std::move(thread_id), std::move(mode_id));
  Status set = co_await std::move(setting);
  if (!set) co_return turn_text_failure(set.error());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> harness_register_artifacts(CommandContext ctx, json args) {
  std::vector<codex::turn::HarnessArtifactInput> files;
  for (const auto& file : args.at("files")) {
    codex::turn::HarnessArtifactInput input{
        .artifact_id = file.at("artifact_id").get<std::string>(),
        .rel_path = file.at("rel_path").get<std::string>(),
        .kind = file.at("kind").get<std::string>(),
        .title = file.at("title").get<std::string>(),
        .commit_sha = file.at("commit_sha").get<std::string>(),
        .language = std::nullopt,
    };
    if (file.contains("language") && file["language"].is_string()) input.language = file["language"].get<std::string>();
    files.push_back(std::move(input));
  }
  std::optional<std::string> source_message_id;
  if (args.contains("sourceMessageId")) source_message_id = args.at("sourceMessageId").get<std::string>();
  auto db = database::app::app_database_of(ctx.app());
  if (!db) co_return turn_text_failure(db.error());
  std::string thread_id = args.at("threadId").get<std::string>();
  Task<Result<nlohmann::ordered_json>> registering = codex::turn::harness_register_artifacts(
      *db, std::move(thread_id), std::move(source_message_id), std::move(files));
  Result<nlohmann::ordered_json> rows = co_await std::move(registering);
  if (!rows) co_return turn_text_failure(rows.error());
  co_return std::move(*rows);
}

}  // namespace tavrin::app::commands
