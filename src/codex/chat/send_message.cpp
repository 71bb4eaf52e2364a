#include "codex/chat/send_message.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "codex/state.hpp"
#include "codex/turn/diagnostics.hpp"
#include "codex/workspace.hpp"
#include "core/text.hpp"
#include "database/app/chat.hpp"
#include "database/app/codex_threads.hpp"
#include "database/app/db.hpp"

namespace tavrin::codex {

namespace {

constexpr std::string_view kApprovalUnreadable =
    "Could not read action approval from SQLite. Select an approval mode and try again: ";

std::optional<std::string> reasoning_effort_of(const nlohmann::json& model) {
  if (!model.is_object()) return std::nullopt;
  auto effort = model.find("reasoningEffort");
  if (effort == model.end() || !effort->is_string() || effort->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return effort->get<std::string>();
}

// Steps from opening the diagnostics record to the end of the turn; an error is the plain failure text.
Task<Status> run_chat_message_turn(const ChatMessageServices& services, const ChatMessageArguments& args,
                                   const database::app::AppDatabase& db, const std::string& thread_id,
                                   const ThreadRunGuard& run, turn::RunChunkSink& forwarder) {
  Result<std::filesystem::path> workspace = resolve_run_workspace(thread_id, args.workspace_path);
  if (!workspace) co_return fail(workspace.error().what());

  Task<Result<std::optional<std::string>>> reading_mode = database::app::get_approval_mode(db, thread_id);
  Result<std::optional<std::string>> mode = co_await std::move(reading_mode);
  if (!mode) co_return fail(std::string(kApprovalUnreadable) + mode.error().what());
  if (!*mode) co_return fail(Error(std::string(kUnknownChatThread), "unknown_thread"));

  ChatTurnRequest request;
  if (Status applied = apply_approval_mode(**mode, request.settings); !applied) co_return applied;
  request.thread_id = thread_id;
  request.messages = args.messages;
  request.settings.cwd = workspace->string();
  request.settings.no_workspace = !args.workspace_path || trim_unicode_space(*args.workspace_path).empty();
  request.settings.routing_target = routing_target_header(args.model.is_null() ? nullptr : &args.model);
  request.settings.effort = reasoning_effort_of(args.model);
  request.memory = services.memory;

  ChatTurnServices turn_services = services.turn_services
                                       ? services.turn_services(services.runtime)
                                       : runtime_chat_turn_services(services.runtime, services.ensure_routing_server, db);
  const std::int64_t start_time =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Task<ChatTurnResult> turning =
      run_chat_turn(std::move(request), std::move(turn_services), forwarder, run, start_time, nullptr);
  ChatTurnResult outcome = co_await std::move(turning);
  if (!outcome) co_return fail(outcome.error().what());
  // A turn the runtime ended as failed is a failed request, whatever chunks it already streamed.
  const bool failed = outcome->status == turn::TurnStatus::failed ||
                      (outcome->failure && outcome->status == turn::TurnStatus::unknown);
  if (failed) {
    co_return fail(outcome->failure && !outcome->failure->empty() ? *outcome->failure
                                                                    : std::string("the agent turn failed"));
  }
  co_return Status{};
}

}  // namespace

void InterfaceChannelChunkSink::push_chunk(turn::UiChunk chunk) {
  if (channel_) (void)channel_->post(chunk);
}

Task<Status> send_chat_message(ChatMessageServices services, ChatMessageArguments args, turn::RunChunkSink& on_chunk) {
  if (!args.thread_id) co_return fail("a Codex turn needs a thread id");
  const std::string thread_id = *args.thread_id;

  // Locals are released in reverse order: the diagnostics record, then the run slot, then the runtime state.
  Result<database::app::AppDatabase> db = services.database;
  if (!db) co_return fail(db.error().what());
  Task<Status> checking = database::app::ensure_thread_not_channel_owned(*db, thread_id);
  Status not_owned = co_await std::move(checking);
  if (!not_owned) co_return fail(not_owned.error().what());

  std::shared_ptr<CodexRuntimeState> runtime = services.runtime;
  if (!runtime) co_return fail("the Codex runtime is unavailable");
  Result<ThreadRunGuard> run = begin_thread_run(runtime->runs, thread_id);
  if (!run) co_return fail(run.error().what());

  const bool managed_workspace = !args.workspace_path || trim_unicode_space(*args.workspace_path).empty();
  turn::RunDiagnosticsHandle diagnostics = turn::begin_run_diagnostics(thread_id);
  turn::set_run_managed_workspace(diagnostics, managed_workspace);
  turn::DiagnosticsChunkSink forwarder(on_chunk, diagnostics);

  Task<Status> turning = run_chat_message_turn(services, args, *db, thread_id, *run, forwarder);
  Status turned = co_await std::move(turning);
  if (!turned && turned.error().code() == "unknown_thread") co_return turned;
  if (!turned) co_return fail(turn::finish_run_diagnostics(diagnostics, turned.error().message()));
  co_return Status{};
}

}  // namespace tavrin::codex
