#include "codex/chat/send_message.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "codex/state.hpp"
#include "codex/turn/diagnostics.hpp"
#include "codex/workspace.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/user_error.hpp"
#include "database/app/chat.hpp"
#include "database/app/chat_state.hpp"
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
  // No row reads as the app database's own no-row failure, as a NULL mode reads as its column-type failure.
  if (!*mode) {
    co_return fail(std::string(kApprovalUnreadable) +
                   database::app::app_call_error(Error("Query returned no rows")).what());
  }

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
  const auto start_time = static_cast<std::int64_t>(unix_seconds(db.clock()->system_now()));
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

// What the chat keeps of a failure: the rendered diagnostics' cause when it names one, else the failure
// itself in the user's words.
std::string stored_failure_text(std::string_view rendered) {
  const nlohmann::json parsed = nlohmann::json::parse(rendered, nullptr, false);
  if (parsed.is_object()) {
    if (auto cause = parsed.find("cause"); cause != parsed.end() && cause->is_string()) return cause->get<std::string>();
    if (auto failure = parsed.find("failure"); failure != parsed.end() && failure->is_string()) {
      return user_error_text(failure->get_ref<const std::string&>());
    }
  }
  return user_error_text(rendered);
}

// The chat keeps what the answer says: a failed turn leaves its error under the thread, a finished one clears
// an earlier one, and either way the turn has been answered, so its pending marker no longer asks for a
// replay after a restart. A store that cannot be written leaves the answer as it is.
Task<void> record_turn_end(const database::app::AppDatabase& db, const std::string& thread_id,
                           std::optional<std::string> error) {
  Task<Status> storing = db.call([thread_id, error = std::move(error)](database::Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(database::app::set_thread_error(c, thread_id, error));
    return database::app::set_pending_turn(c, thread_id, false);
  });
  Status stored = co_await std::move(storing);
  if (!stored) log_warn("chat", "could not store the end of the turn of chat {}: {}", thread_id, stored.error().what());
}

// Whether the program is quitting. A turn the exit cut short is no answer: its chat keeps the pending marker,
// so that the interface replays the user's message after the next start instead of dropping it.
bool program_exiting(CodexRuntimeState& runtime) {
  std::lock_guard lock(runtime.launching_mutex);
  return runtime.exiting;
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
  turn::RunDiagnosticsHandle diagnostics =
      turn::begin_run_diagnostics(runtime->run_diagnostics, thread_id, db->clock());
  turn::set_run_managed_workspace(diagnostics, managed_workspace);
  turn::DiagnosticsChunkSink forwarder(on_chunk, diagnostics);

  Task<Status> turning = run_chat_message_turn(services, args, *db, thread_id, *run, forwarder);
  Status turned = co_await std::move(turning);
  std::optional<std::string> rendered;
  if (!turned) rendered = turn::finish_run_diagnostics(diagnostics, turned.error().message());
  if (rendered && program_exiting(*runtime)) co_return fail(std::move(*rendered));
  Task<void> recording =
      record_turn_end(*db, thread_id, rendered ? std::optional<std::string>(stored_failure_text(*rendered)) : std::nullopt);
  co_await std::move(recording);
  if (rendered) co_return fail(std::move(*rendered));
  co_return Status{};
}

}  // namespace tavrin::codex
