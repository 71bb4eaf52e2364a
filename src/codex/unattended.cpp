#include "codex/unattended.hpp"

#include <chrono>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"
#include "codex/app_server/launch.hpp"
#include "codex/chat_turn.hpp"
#include "codex/state.hpp"
#include "codex/workspace.hpp"
#include "codex/turn/diagnostics.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "database/app/bound_statement.hpp"
#include "database/app/codex_threads.hpp"
#include "database/app/scheduled/automation_store.hpp"
#include "database/connection.hpp"

namespace tavrin::codex {

using nlohmann::json;

namespace {

constexpr std::string_view kSignInFailure = "personal_sign_in_required: Sign in to resume automations and cloud access.";

std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> routing_header_of(const json& choice) {
  const std::string kind = text_member(choice, "kind");
  if (kind == "model") {
    const std::string provider = text_member(choice, "providerId");
    const std::string model = text_member(choice, "modelId");
    if (!provider.empty() && !model.empty()) return provider + ":" + model;
  } else if (kind == "strategy") {
    const std::string strategy = text_member(choice, "strategyId");
    if (!strategy.empty()) return "strategy:" + strategy;
  }
  return std::nullopt;
}

Task<std::optional<json>> stored_routing_choice(database::app::AppDatabase db, std::string thread_id) {
  auto read = [thread_id](database::Connection& c) -> Result<std::optional<std::string>> {
    TAVRIN_ASSIGN_OR_RETURN(auto statement, c.prepare("SELECT model_json FROM threads WHERE id=?1"));
    TAVRIN_RETURN_IF_ERROR(statement.bind(1, thread_id));
    TAVRIN_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) return std::optional<std::string>();
    return statement.get_optional_text(0);
  };
  Result<std::optional<std::string>> text = co_await db.call(std::move(read));
  if (!text || !*text) co_return std::nullopt;
  auto parsed = parse_json(**text);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

struct DeliveryChat {
  std::string thread_id;
  bool existing = false;
  std::string agent_id;
  std::string title;
  std::string model_json;
  std::string messages_json;
  std::string task_id;
  std::optional<std::string> thread_error;
};

Status write_thread_error(database::Connection& c, const DeliveryChat& chat) {
  if (!chat.thread_error) {
    TAVRIN_ASSIGN_OR_RETURN(auto removal, c.prepare("DELETE FROM thread_errors WHERE thread_id=?1"));
    TAVRIN_RETURN_IF_ERROR(removal.bind(1, chat.thread_id));
    return removal.run();
  }
  TAVRIN_ASSIGN_OR_RETURN(auto upsert, c.prepare("INSERT OR REPLACE INTO thread_errors (thread_id, error) VALUES (?1, ?2)"));
  TAVRIN_RETURN_IF_ERROR(upsert.bind(1, chat.thread_id));
  TAVRIN_RETURN_IF_ERROR(upsert.bind(2, *chat.thread_error));
  return upsert.run();
}

Status write_thread_messages(database::Connection& c, const DeliveryChat& chat) {
  TAVRIN_ASSIGN_OR_RETURN(auto messages,
                          c.prepare("INSERT OR REPLACE INTO thread_messages (thread_id, messages_json) VALUES (?1, ?2)"));
  TAVRIN_RETURN_IF_ERROR(messages.bind(1, chat.thread_id));
  TAVRIN_RETURN_IF_ERROR(messages.bind(2, chat.messages_json));
  return messages.run();
}

// Stores the delivery in one transaction; answers whether the chat exists afterwards (an existing thread
// deleted during the run is not brought back).
Result<bool> store_delivery_chat(database::Connection& c, const DeliveryChat& chat, std::int64_t now) {
  return database::with_immediate_transaction(c, [&](database::Connection& conn) -> Result<bool> {
    if (chat.existing) {
      TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
          conn,
          "UPDATE threads SET last_message_at=?2, "
          "content_revision=content_revision+1 WHERE id=?1",
          chat.thread_id, now));
      if (conn.changes() == 0) return false;
    } else {
      TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
          conn,
          "INSERT INTO threads (id, agent_id, title, model_json, created_at, last_message_at, pinned, "
          "access_level, workspace_path, content_revision, scheduled_task_id) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?5, 0, NULL, NULL, 1, ?6) "
          "ON CONFLICT(id) DO UPDATE SET agent_id=excluded.agent_id, title=excluded.title, "
          "model_json=excluded.model_json, last_message_at=excluded.last_message_at, "
          "pinned=excluded.pinned, access_level=excluded.access_level, "
          "content_revision=threads.content_revision+1",
          chat.thread_id, chat.agent_id, chat.title, chat.model_json, now, chat.task_id));
    }
    TAVRIN_RETURN_IF_ERROR(write_thread_messages(conn, chat));
    TAVRIN_RETURN_IF_ERROR(write_thread_error(conn, chat));
    return true;
  });
}

}  // namespace

// One accumulated part of a run's transcript, in order of first appearance.
struct TranscriptPart {
  enum class Kind { step_start, text, reasoning, tool, data };
  Kind kind = Kind::step_start;
  std::string id = {};    // text and reasoning: their id; tool: the call id; data: the record's id
  std::string text = {};  // text and reasoning: grows by deltas
  std::string name = {};  // tool: its name; data: the record type
  json value = nullptr;   // tool: its input; data: the record
  std::optional<json> output = {};
  std::optional<std::string> error_text = {};
};

struct UnattendedTranscriptSink::Transcript {
  std::vector<TranscriptPart> parts;
  std::optional<std::string> error;

  // Deltas continue the newest part of their kind and id; one with no such part starts it.
  void append_text_delta(TranscriptPart::Kind kind, const std::string& id, const std::string& delta) {
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (it->kind == kind && it->id == id) {
        it->text += delta;
        return;
      }
    }
    parts.push_back(TranscriptPart{.kind = kind, .id = id, .text = delta});
  }

  TranscriptPart* find_tool_part(const std::string& call_id) {
    for (auto& part : parts) {
      if (part.kind == TranscriptPart::Kind::tool && part.id == call_id) return &part;
    }
    return nullptr;
  }

  void fold(const json& chunk) {
    if (!chunk.is_object()) return;
    auto type_it = chunk.find("type");
    if (type_it == chunk.end() || !type_it->is_string()) return;
    const std::string& type = type_it->get_ref<const std::string&>();
    auto value_of = [&chunk](const char* key) {
      auto it = chunk.find(key);
      return it == chunk.end() ? json(nullptr) : *it;
    };
    using Kind = TranscriptPart::Kind;
    if (type == "error") {
      auto it = chunk.find("errorText");
      error = it != chunk.end() && it->is_string() ? it->get<std::string>() : std::string("run failed");
    } else if (type == "start-step") {
      parts.push_back(TranscriptPart{.kind = Kind::step_start});
    } else if (type == "text-start" || type == "reasoning-start") {
      parts.push_back(TranscriptPart{.kind = type == "text-start" ? Kind::text : Kind::reasoning,
                                     .id = text_member(chunk, "id")});
    } else if (type == "text-delta" || type == "reasoning-delta") {
      append_text_delta(type == "text-delta" ? Kind::text : Kind::reasoning, text_member(chunk, "id"),
                   text_member(chunk, "delta"));
    } else if (type == "tool-input-start" || type == "tool-input-available") {
      const std::string call_id = text_member(chunk, "toolCallId");
      std::string name = text_member(chunk, "toolName");
      json input = value_of("input");
      if (TranscriptPart* part = find_tool_part(call_id)) {
        // A later chunk fills in what the first left out; it never renames the call.
        if (!input.is_null()) part->value = std::move(input);
        if (part->name.empty()) part->name = std::move(name);
      } else {
        parts.push_back(TranscriptPart{.kind = Kind::tool, .id = call_id, .name = std::move(name), .value = std::move(input)});
      }
    } else if (type == "tool-output-available" || type == "tool-output-error") {
      // An outcome for a call that was never announced has nothing to attach to.
      TranscriptPart* part = find_tool_part(text_member(chunk, "toolCallId"));
      if (part == nullptr) return;
      if (type == "tool-output-available") {
        part->output = value_of("output");
      } else {
        part->error_text = text_member(chunk, "errorText");
      }
    } else if (type == "data-tool-io" || type == "data-usage" || type == "data-artifacts" || type == "data-turn-diff") {
      parts.push_back(TranscriptPart{.kind = Kind::data, .id = text_member(chunk, "id"), .name = type, .value = value_of("data")});
    }
  }
};

namespace {

// The message part of one transcript part; none for a text or reasoning part that stayed empty.
std::optional<json> run_transcript(const TranscriptPart& part) {
  using Kind = TranscriptPart::Kind;
  switch (part.kind) {
    case Kind::step_start:
      return json{{"type", "step-start"}};
    case Kind::text:
    case Kind::reasoning:
      if (part.text.empty()) return std::nullopt;
      return json{{"type", part.kind == Kind::text ? "text" : "reasoning"}, {"text", part.text}, {"state", "done"}};
    case Kind::tool: {
      const char* state = part.error_text ? "output-error" : part.output ? "output-available" : "input-available";
      json out = {{"type", "dynamic-tool"}, {"toolCallId", part.id}, {"toolName", part.name}, {"input", part.value},
                  {"state", state}};
      if (part.output) out["output"] = *part.output;
      if (part.error_text) out["errorText"] = *part.error_text;
      return out;
    }
    case Kind::data:
      return json{{"type", part.name}, {"id", part.id}, {"data", part.value}};
  }
  return std::nullopt;
}

}  // namespace

UnattendedTranscriptSink::UnattendedTranscriptSink(const turn::RunDiagnosticsHandle* diagnostics)
    : diagnostics_(diagnostics), transcript_(std::make_unique<Transcript>()) {}

UnattendedTranscriptSink::~UnattendedTranscriptSink() = default;

void UnattendedTranscriptSink::push_chunk(turn::UiChunk chunk) {
  std::string bytes;
  try {
    bytes = chunk.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // text that is not UTF-8 cannot be written as JSON: the chunk is left out
  }
  push_chunk_json(bytes);
}

void UnattendedTranscriptSink::push_chunk_json(std::string_view bytes) {
  json chunk = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (chunk.is_discarded()) return;
  std::lock_guard lock(mutex_);
  transcript_->fold(chunk);
}

void UnattendedTranscriptSink::turn_started(std::string turn_id) {
  if (diagnostics_ != nullptr) turn::set_run_turn_id(*diagnostics_, std::move(turn_id));
}

json UnattendedTranscriptSink::parts() const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const TranscriptPart& part : transcript_->parts) {
    if (std::optional<json> message = run_transcript(part)) out.push_back(std::move(*message));
  }
  return out;
}

std::optional<std::string> UnattendedTranscriptSink::last_error() const {
  std::lock_guard lock(mutex_);
  return transcript_->error;
}

Result<std::string> random_task_id() {
  // The automations' one drawing: a random source that fails fails the id instead of being asked forever.
  return database::app::scheduled::random_task_id();
}

Task<Result<std::optional<ScheduledTask>>> get_scheduled_task(database::app::AppDatabase db, std::string task_id) {
  auto read = [task_id](database::Connection& c) -> Result<std::optional<ScheduledTask>> {
    TAVRIN_ASSIGN_OR_RETURN(auto statement,
                            c.prepare("SELECT id, prompt, delivery, agent_id FROM scheduled_tasks WHERE id=?1"));
    TAVRIN_RETURN_IF_ERROR(statement.bind(1, task_id));
    TAVRIN_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) return std::optional<ScheduledTask>();
    ScheduledTask task;
    TAVRIN_ASSIGN_OR_RETURN(task.id, statement.get_text(0));
    TAVRIN_ASSIGN_OR_RETURN(task.prompt, statement.get_text(1));
    TAVRIN_ASSIGN_OR_RETURN(task.delivery, statement.get_text(2));
    TAVRIN_ASSIGN_OR_RETURN(task.agent_id, statement.get_optional_text(3));
    return std::optional<ScheduledTask>(std::move(task));
  };
  co_return co_await db.call(std::move(read));
}

ChatTurnRequest unattended_chat_turn_request(const UnattendedTurnRequest& request) {
  ChatTurnRequest turn;
  turn.thread_id = request.thread_id.value_or(request.run_key);
  turn.messages = json::array({{{"role", "user"}, {"content", request.prompt}}});
  turn.settings.cwd = request.workspace.string();
  turn.settings.no_workspace = true;
  turn.settings.routing_target = request.routing_target;
  turn.unattended = true;
  // Nobody watches the desktop: the turn waits for its broker session and afterwards asks whether its
  // desktop work was refused, so that a refused run fails instead of reporting success.
  turn.options.computer_use = true;
  // An "away" task's turn takes the desktop only once the user has left it.
  turn.options.require_idle = request.require_idle;
  return turn;
}

namespace {

Task<TurnResult> unattended_chat_turn(std::shared_ptr<CodexRuntimeState> runtime,
                                      std::function<Task<Status>()> ensure_routing_server, database::app::AppDatabase db,
                                      UnattendedTurnRequest request, std::shared_ptr<turn::RunChunkSink> sink,
                                      std::shared_ptr<ThreadRunGuard> guard) {
  ChatTurnRequest turn = unattended_chat_turn_request(request);
  const auto start_time = static_cast<std::int64_t>(unix_seconds(db.clock()->system_now()));
  ChatTurnServices services = runtime_chat_turn_services(std::move(runtime), std::move(ensure_routing_server), db);
  Task<ChatTurnResult> running = run_chat_turn(std::move(turn), std::move(services), *sink, *guard, start_time, nullptr);
  ChatTurnResult result = co_await std::move(running);
  co_return result;
}

Task<Result<database::app::AppDatabase>> database_as_given(database::app::AppDatabase db) { co_return db; }

// The run's chat keeps its agent thread mapping: a later message resumes the thread from the runtime's
// record, as after a restart. A chat turn of the run key under way (the user's "chat about this run")
// keeps the thread loaded: it is the user's chat now.
Task<void> release_run_thread(std::shared_ptr<CodexRuntimeState> runtime, database::app::AppDatabase db,
                              std::string run_key) {
  Result<ThreadRunGuard> claimed = begin_thread_run(runtime->runs, run_key);
  if (!claimed) co_return;
  Task<Result<std::optional<std::string>>> reading = database::app::lookup_codex_thread_id(db, run_key);
  Result<std::optional<std::string>> mapped = co_await std::move(reading);
  if (!mapped || !*mapped) co_return;
  // No runtime running: it loaded nothing since its start.
  Task<std::shared_ptr<AppServerClient>> connecting = running_app_server_client(runtime);
  std::shared_ptr<AppServerClient> client = co_await std::move(connecting);
  if (!client) co_return;
  Task<Status> releasing = release_runtime_thread(*client, **mapped, runtime->timings.thread_close_wait);
  Status released = co_await std::move(releasing);
  if (!released) {
    log_line(LogLevel::warn, "codex::unattended: ",
             "could not release the agent thread " + **mapped + " of " + run_key + ": " + released.error().what());
  }
}

}  // namespace

UnattendedServices program_unattended_services(std::shared_ptr<CodexRuntimeState> runtime,
                                               std::function<Task<Status>()> ensure_routing_server,
                                               database::app::AppDatabase db) {
  UnattendedServices services;
  services.runtime = runtime;
  services.run_turn = [runtime, ensure_routing_server, db](UnattendedTurnRequest request,
                                                           std::shared_ptr<turn::RunChunkSink> sink,
                                                           std::shared_ptr<ThreadRunGuard> guard) {
    return unattended_chat_turn(runtime, ensure_routing_server, db, std::move(request), std::move(sink), std::move(guard));
  };
  services.stop_runtime = [runtime]() { return stop_codex_runtime(runtime); };
  services.open_database = [db]() { return database_as_given(db); };
  services.read_task = [db](std::string task_id) { return get_scheduled_task(db, std::move(task_id)); };
  services.resolve_workspace = [](const std::string& run_key) { return resolve_run_workspace(run_key, std::nullopt); };
  services.release_thread = [runtime, db](std::string run_key) {
    return release_run_thread(runtime, db, std::move(run_key));
  };
  return services;
}

namespace {

// The run up to its delivery; `ran` gets the run key once a turn was run on it.
Task<UnattendedRunResult> run_and_deliver(std::optional<std::string> existing_thread, ScheduledTask task,
                                          database::app::AppDatabase db, std::string title, CancelToken cancel,
                                          bool away, UnattendedServices services, std::optional<std::string>& ran) {
  // 1. The chat thread and its diagnostics.
  std::optional<std::string> thread_id = existing_thread;
  if (!thread_id && task.delivery == "new_chat") {
    Result<std::string> drawn = random_task_id();
    if (!drawn) {
      co_return UnattendedRunResult{.thread_id = std::nullopt,
                                    .failure = "could not name the run's chat: " + drawn.error().what(),
                                    .task_gone = false};
    }
    thread_id = std::move(*drawn);
  }
  std::optional<turn::RunDiagnosticsHandle> diagnostics;
  if (thread_id) {
    diagnostics.emplace(turn::begin_run_diagnostics(services.runtime ? services.runtime->run_diagnostics : nullptr,
                                                    *thread_id, db.clock()));
    turn::set_run_managed_workspace(*diagnostics, true);
  }

  // 2. The routing choice: the existing thread's, else the configured default.
  std::optional<json> choice;
  if (existing_thread) choice = co_await stored_routing_choice(db, *existing_thread);
  if (!choice) {
    std::optional<std::string> target;
    if (services.default_target) target = co_await services.default_target();
    choice = database::app::scheduled::run_routing_target(target);
  }

  // 3. The transcript.
  auto sink = std::make_shared<UnattendedTranscriptSink>(diagnostics ? &*diagnostics : nullptr);

  // 4 to 13. Preparation, then the bounded turn.
  std::optional<TurnResult> run_result;
  std::optional<std::string> failure;
  const std::string run_key = thread_id ? *thread_id : "sched-" + task.id;
  if (!services.runtime) {
    failure = "the Codex runtime is unavailable";
  } else if (Result<database::app::AppDatabase> opened = co_await services.open_database(); !opened) {
    failure = "could not open the app database: " + opened.error().what();
  } else if (Result<std::filesystem::path> workspace = services.resolve_workspace(run_key); !workspace) {
    failure = workspace.error().what();
  } else {
    UnattendedTurnRequest request{
        .thread_id = thread_id,
        .run_key = run_key,
        .workspace = *workspace,
        .prompt = task.prompt,
        .routing_target = routing_header_of(*choice),
        .require_idle = away,
    };
    auto run_turn = services.run_turn;
    GuardedTurn guarded = [run_turn, request, sink](std::shared_ptr<ThreadRunGuard> guard) -> Task<TurnResult> {
      return run_turn(request, sink, std::move(guard));
    };
    Task<TurnResult> bounded = run_turn_with_deadline(services.runtime->runs, run_key, std::move(guarded),
                                                      kScheduledTurnDeadline, cancel, services.stop_runtime,
                                                      services.timings);
    run_result = co_await std::move(bounded);
    ran = run_key;
  }

  // 14. What the run produced.
  const json parts = sink->parts();
  const std::string output = join_agent_message_texts(parts);
  // The run's record keeps the turn's failure in the user's words, as a chat shows it: the agent runtime's
  // own text (its status line, the gateway's address) stays in the chat's report and picks the advice.
  std::optional<std::string> said;
  if (!failure && run_result) {
    failure = scheduled_turn_failure(*run_result, sink->last_error());
    if (failure) said = turn::run_failure_sentence(diagnostics ? &*diagnostics : nullptr, *failure);
  }
  // 15. Sign-in failures read the same everywhere.
  if (failure && (failure->find("personal_sign_in_required") != std::string::npos ||
                  failure->find("The enrolled signing key was lost. Sign in again for cloud access") != std::string::npos)) {
    failure = std::string(kSignInFailure);
    said.reset();
  }

  // 16. A task deleted meanwhile gets nothing delivered.
  if (services.read_task) {
    Result<std::optional<ScheduledTask>> current = co_await services.read_task(task.id);
    if (current && !*current) co_return UnattendedRunResult{.thread_id = std::nullopt, .failure = std::nullopt, .task_gone = true};
  }

  // 17, 18. Delivery to Telegram.
  if (task.delivery == "telegram") {
    std::optional<TelegramHomeTarget> target;
    if (services.telegram_target) target = co_await services.telegram_target();
    if (!target) {
      if (!failure) failure = "Telegram is not connected. Configure it in Settings → Messaging.";
    } else if (!failure) {
      std::string text = output.empty() ? "Scheduled task \"" + title + "\" completed with no text output."
                                        : "Scheduled task: " + title + "\n\n" + output;
      Status sent = co_await services.send_telegram(*target, std::move(text));
      if (!sent) failure = "Telegram delivery failed: " + sent.error().what();
    } else {
      std::string notice = scheduled_failure_notice(title, *failure, "en");
      (void)co_await services.send_telegram(*target, std::move(notice));
    }
    co_return UnattendedRunResult{.thread_id = std::nullopt, .failure = said ? said : failure, .task_gone = false};
  }
  if (!thread_id) {
    co_return UnattendedRunResult{.thread_id = std::nullopt, .failure = "unknown delivery target: " + task.delivery,
                                  .task_gone = false};
  }

  // 19. Delivery into a chat.
  if (parts.empty() && !failure) failure = "the run produced no output";
  Result<std::string> prompt_id = random_task_id();
  Result<std::string> answer_id = random_task_id();
  if (!prompt_id || !answer_id) {
    const Error& error = prompt_id ? answer_id.error() : prompt_id.error();
    co_return UnattendedRunResult{.thread_id = std::nullopt,
                                  .failure = "could not name the run's messages: " + error.what(),
                                  .task_gone = false};
  }
  json messages = json::array();
  messages.push_back({{"id", *prompt_id},
                      {"parts", json::array({{{"text", task.prompt}, {"type", "text"}}})},
                      {"role", "user"}});
  if (!parts.empty()) messages.push_back({{"id", *answer_id}, {"parts", parts}, {"role", "assistant"}});
  DeliveryChat chat{.thread_id = *thread_id,
                    .existing = existing_thread.has_value(),
                    .agent_id = task.agent_id.value_or("default"),
                    .title = title,
                    .model_json = choice->dump(),
                    .messages_json = messages.dump(),
                    .task_id = task.id,
                    .thread_error = std::nullopt};
  if (failure) chat.thread_error = turn::finish_run_diagnostics(*diagnostics, *failure);
  const std::int64_t now = now_epoch_ms(*db.clock());
  auto store = [chat, now](database::Connection& c) { return store_delivery_chat(c, chat, now); };
  Result<bool> stored = co_await db.call(std::move(store));
  if (!stored) {
    co_return UnattendedRunResult{.thread_id = std::nullopt,
                                  .failure = "failed to save the delivery chat: " + stored.error().what(),
                                  .task_gone = false};
  }
  co_return UnattendedRunResult{.thread_id = *stored ? thread_id : std::nullopt, .failure = said ? said : failure,
                                .task_gone = false};
}

}  // namespace

Task<UnattendedRunResult> run_unattended_turn(std::optional<std::string> existing_thread, ScheduledTask task,
                                              database::app::AppDatabase db, std::string title, CancelToken cancel,
                                              bool away, UnattendedServices services) {
  std::function<Task<void>(std::string)> release = services.release_thread;
  std::optional<std::string> ran;
  Task<UnattendedRunResult> running = run_and_deliver(std::move(existing_thread), std::move(task), std::move(db),
                                                      std::move(title), std::move(cancel), away, std::move(services), ran);
  UnattendedRunResult result = co_await std::move(running);
  // Delivered (or not, for a task gone meanwhile): nothing of the run needs its agent thread loaded now.
  if (ran && release) {
    Task<void> releasing = release(*ran);
    co_await std::move(releasing);
  }
  co_return result;
}

}  // namespace tavrin::codex
