#include "codex/chat_turn.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "codex/alerts.hpp"
#include "codex/app_server/client.hpp"
#include "codex/app_server/launch.hpp"
#include "codex/computer_use.hpp"
#include "integrations/managed_providers.hpp"
#include "codex/state.hpp"
#include "codex/turn/artifacts.hpp"
#include "codex/turn/pending_approvals.hpp"
#include "codex/turn/transcript.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "database/app/codex_threads.hpp"
#include "database/app/db.hpp"
#include "database/app/secret_store.hpp"
#include "integrations/google/tokens.hpp"

namespace tavrin::codex {

namespace {

using nlohmann::json;
using turn::TurnOutcome;
using turn::TurnStatus;

constexpr std::string_view kSettingsUnconfirmed =
    "Codex did not confirm action approval settings; the turn was not started.";

void raise_chat_runtime_alert(const ChatTurnServices& services) {
  if (services.feature_alerts) services.feature_alerts->report(kChatRuntimeFeature, kChatRuntimeTitle, kChatRuntimeBody);
}

// Ends a run stopped before its turn began.
TurnOutcome cancelled_turn(turn::RunChunkSink& sink) {
  sink.push_chunk(turn::plain_chunk("finish"));
  return TurnOutcome{.status = TurnStatus::cancelled};
}

bool counts_as_user_message(const json& message) {
  if (!message.is_object()) return true;
  auto role = message.find("role");
  return role == message.end() || !role->is_string() || role->get_ref<const std::string&>() == "user";
}

std::string error_text(const Error& error) { return error.what(); }

// The thread/start of a fresh thread with its checks.
Task<Result<ResolvedThread>> start_fresh_thread(AppServerClient& client,
                                                                    const CodexThreadSettings& settings,
                                                                    const std::string& chat_thread_id) {
  json params = json(thread_start_params(settings, chat_thread_id));
  Task<AppServerResult<json>> starting = app_server_request(client, "thread/start", std::move(params));
  AppServerResult<json> started = co_await std::move(starting);
  if (!started) co_return fail("could not start a Codex thread: " + call_error_text(started.error()));
  if (Status applied = check_applied_approval_settings(settings, *started); !applied) {
    co_return fail(error_text(applied.error()));
  }
  std::optional<std::string> id = started_thread_id(*started);
  if (!id) co_return fail("thread/start returned no thread id");
  co_return ResolvedThread{*id, effective_thread_model(settings, *started), true};
}

// Resumes the mapped thread (bringing it to the settings) or starts a fresh one.
Task<Result<ResolvedThread>> resolve_chat_thread(AppServerClient& client,
                                                                     const ChatTurnServices& services,
                                                                     const CodexThreadSettings& settings,
                                                                     const std::string& chat_thread_id,
                                                                     const std::optional<std::string>& mapped) {
  std::optional<RpcError> refused;
  if (mapped) {
    json params = json(thread_start_params(settings, chat_thread_id));
    params["threadId"] = *mapped;
    Task<AppServerResult<json>> resuming = app_server_request(client, "thread/resume", std::move(params));
    AppServerResult<json> resumed = co_await std::move(resuming);
    if (!resumed && resumed.error().is_closed()) {
      co_return fail("the Codex app-server is unavailable: " + resumed.error().reason);
    }
    if (!resumed) {
      refused = resumed.error().rpc;
    } else {
      const std::optional<std::string> requested = requested_model_value(settings);
      bool matches = check_applied_approval_settings(settings, *resumed).has_value();
      if (matches && requested) {
        auto model = resumed->find("model");
        matches = model != resumed->end() && model->is_string() && model->get_ref<const std::string&>() == *requested;
      }
      if (!matches) {
        AppServerEventReceiver events = subscribe_thread_events(client, *mapped);
        Task<Status> applying =
            apply_thread_settings(client, *mapped, settings, thread_sandbox_policy(settings.sandbox), requested, events);
        Task<Status> limited = with_timeout(std::move(applying), services.timings.settings_confirmation);
        Status applied = co_await std::move(limited);
        unsubscribe_thread_events(client, *mapped);
        if (!applied && applied.error().code() == timeout_error().code()) {
          co_return fail(std::string(kSettingsUnconfirmed));
        }
        if (!applied) co_return fail(error_text(applied.error()));
      }
      co_return ResolvedThread{*mapped, effective_thread_model(settings, *resumed), false};
    }
  }

  Task<Result<ResolvedThread>> starting = start_fresh_thread(client, settings, chat_thread_id);
  Result<ResolvedThread> fresh = co_await std::move(starting);
  if (refused) {
    if (!fresh) {
      co_return fail("could not resume the Codex thread (" + refused->text() +
                                "), and a fresh thread could not start either: " + fresh.error().what());
    }
    log_line(LogLevel::warn, "codex::thread: ",
             "could not resume " + *mapped + " (" + refused->text() + "); continuing in fresh thread " +
                 fresh->thread_id);
  }
  co_return fresh;
}

// The workspace before the turn, for registering what it changed; no files when it was too large to walk.
struct WorkspaceBefore {
  std::filesystem::path root;
  std::optional<turn::WorkspaceSnapshot> files;
  std::vector<std::string> unread;  // folders the walk could not list
  turn::WorkspaceTexts texts;
};

WorkspaceBefore snapshot_workspace(const std::string& cwd) {
  WorkspaceBefore before{.root = std::filesystem::path(cwd), .files = {}, .unread = {}, .texts = {}};
  before.files = turn::snapshot_workspace_files(before.root, turn::kWorkspaceEntryLimit, &before.unread);
  if (before.files) before.texts = turn::snapshot_workspace_texts(before.root, *before.files);
  return before;
}

void register_workspace_artifacts(const std::string& thread_id, const WorkspaceBefore& before,
                                  const std::optional<nlohmann::ordered_json>& diff, turn::RunChunkSink& sink) {
  if (!before.files) {
    log_line(LogLevel::warn, "codex::artifacts: ",
             "the workspace holds more than " + std::to_string(turn::kWorkspaceEntryLimit) +
                 " entries; no artifacts registered");
    return;
  }
  turn::register_turn_artifacts(thread_id, before.root, *before.files, before.unread, before.texts, diff, sink);
}

// What both attempts of a turn share.
struct TurnAttempt {
  turn::TurnContext context;
  std::vector<turn::InputItem> leading;
};

Task<ChatTurnResult> start_attempt(TurnAttempt& attempt, const ResolvedThread& thread,
                                   std::vector<turn::InputItem> input, turn::RunChunkSink& sink, bool full_history) {
  std::vector<turn::InputItem> items = attempt.leading;
  for (auto& item : input) items.push_back(std::move(item));
  turn::RuntimeThread runtime_thread{thread.thread_id, thread.model};
  Task<ChatTurnResult> following = turn::start_and_follow_turn(attempt.context, std::move(runtime_thread),
                                                               std::move(items), sink, full_history ? 1 : 0);
  co_return co_await std::move(following);
}

// Reads the refused thread's history and starts its replacement.
Task<Result<std::pair<ResolvedThread, std::vector<nlohmann::ordered_json>>>>
restore_refused_thread(AppServerClient& client, const CodexThreadSettings& settings, const std::string& chat_thread_id,
                       const std::string& resumed_thread_id, const std::string& refused_turn_id) {
  json params = {{"threadId", resumed_thread_id}, {"includeTurns", true}};
  Task<AppServerResult<json>> reading = app_server_request(client, "thread/read", std::move(params));
  AppServerResult<json> read = co_await std::move(reading);
  if (!read) co_return fail("could not read its history: " + call_error_text(read.error()));
  json turns = nullptr;
  if (read->is_object() && read->contains("thread") && (*read)["thread"].is_object() &&
      (*read)["thread"].contains("turns")) {
    turns = (*read)["thread"]["turns"];
  }
  auto history = refused_turn_history(turns, refused_turn_id);
  if (!history) co_return fail(std::move(history).error());
  Task<Result<ResolvedThread>> starting = start_fresh_thread(client, settings, chat_thread_id);
  Result<ResolvedThread> fresh = co_await std::move(starting);
  if (!fresh) co_return fail(std::move(fresh).error());
  co_return std::pair{std::move(*fresh), std::move(*history)};
}

struct RecoveryInputs {
  const ChatTurnRequest& request;
  const ChatTurnServices& services;
  std::shared_ptr<AppServerClient> client;
  TurnAttempt& attempt;
  turn::RunChunkSink& sink;
  const ResolvedThread& old_thread;
  std::int64_t start_time;
  ChatThreadObserver* observer;
};

// Retries a turn whose resumed history the provider refused in a fresh thread seeded with the
// conversation; the first holder is flushed or discarded here. Answers the outcome to go on with, or the
// retry's error text.
Task<ChatTurnResult> recover_refused_history(RecoveryInputs in, TurnOutcome refused, HeldChunkSink& first) {
  const std::string& old_id = in.old_thread.thread_id;
  const auto keep = [&](const std::string& why) -> ChatTurnResult {
    log_line(LogLevel::warn, "codex::run: ", "kept refused thread " + old_id + ": " + why);
    first.flush();
    return refused;
  };
  if (refused.turn_id.empty()) co_return keep("the refused turn has no id");

  Task<Result<std::pair<ResolvedThread, std::vector<nlohmann::ordered_json>>>> restoring =
      restore_refused_thread(*in.client, in.request.settings, in.request.thread_id, old_id, refused.turn_id);
  auto limited = with_timeout(std::move(restoring), in.services.timings.refused_thread_restore);
  auto restored = co_await std::move(limited);
  if (!restored) {
    co_return keep(restored.error().code() == timeout_error().code() ? "Codex did not answer in time"
                                                                     : restored.error().what());
  }
  ResolvedThread fresh = std::move(restored->first);
  std::vector<nlohmann::ordered_json> history = std::move(restored->second);

  Task<Status> mapping = in.services.record_mapping(in.request.thread_id, fresh.thread_id, in.start_time);
  Status mapped = co_await std::move(mapping);
  if (!mapped) co_return keep(error_text(mapped.error()));

  first.discard();
  HeldChunkSink second(in.sink, turn::data_chunk("data-history-reseeded", "history-reseeded", turn::UiChunk::object()));
  const auto fresh_failed = [&]() -> Task<void> {
    second.flush();
    log_line(LogLevel::warn, "codex::run: ",
             "fresh thread " + fresh.thread_id + " did not take the turn; keeping " + old_id);
    Task<Status> restoring_mapping = in.services.record_mapping(in.request.thread_id, old_id, in.start_time);
    Status restored_mapping = co_await std::move(restoring_mapping);
    if (!restored_mapping) {
      log_line(LogLevel::warn, "codex::run: ",
               "could not restore refused thread " + old_id + ": " + error_text(restored_mapping.error()));
    }
  };

  std::optional<std::string> setup_error;
  if (in.observer != nullptr) {
    Task<Status> telling = in.observer->on_thread_replaced(in.client, fresh);
    Status told = co_await std::move(telling);
    if (!told) setup_error = error_text(told.error());
  }
  std::vector<turn::InputItem> input;
  if (!setup_error) {
    const json messages = retry_messages(history, in.request.messages, in.request.recall_text.has_value());
    Result<std::vector<turn::InputItem>> built = build_turn_input(messages, true, in.request.skill);
    if (!built) {
      setup_error = error_text(built.error());
    } else {
      input = std::move(*built);
    }
  }
  if (setup_error) {
    Task<void> giving_up = fresh_failed();
    co_await std::move(giving_up);
    co_return fail(*setup_error);
  }

  Task<ChatTurnResult> retrying = start_attempt(in.attempt, fresh, input, second, true);
  ChatTurnResult retried = co_await std::move(retrying);
  if (!retried || provider_refused_history(*retried, second.holding_ended())) {
    Task<void> giving_up = fresh_failed();
    co_await std::move(giving_up);
    co_return retried;
  }
  second.flush();
  log_line(LogLevel::info, "codex::run: ",
           "provider refused the history of " + old_id + "; continued in fresh thread " + fresh.thread_id);
  co_return retried;
}

}  // namespace

bool provider_refused_history(const TurnOutcome& outcome, bool holding_ended) {
  if (holding_ended || outcome.status != TurnStatus::failed || !outcome.failure) return false;
  json parsed = parse_json(*outcome.failure).value_or(json());
  const json::json_pointer code_at("/error/code");
  if (!parsed.contains(code_at)) return false;
  const json& code = parsed.at(code_at);
  return code.is_string() && code.get_ref<const std::string&>() == "invalid_request";
}

Result<std::vector<nlohmann::ordered_json>> refused_turn_history(const json& turns,
                                                                                     const std::string& refused_turn_id) {
  const auto has_refused_id = [&](const json& turn) {
    if (!turn.is_object()) return false;
    auto id = turn.find("id");
    return id != turn.end() && id->is_string() && id->get_ref<const std::string&>() == refused_turn_id;
  };
  const json* refused = nullptr;
  if (turns.is_array()) {
    for (const auto& turn : turns) {
      if (has_refused_id(turn)) {
        refused = &turn;
        break;
      }
    }
  }
  if (refused == nullptr) return fail("its history does not hold the refused turn");
  auto items = refused->find("items");
  if (items == refused->end() || !items->is_array()) {
    return fail("its history does not list the refused turn's items");
  }
  for (const auto& item : *items) {
    const bool user = item.is_object() && item.contains("type") && item["type"].is_string() &&
                      item["type"].get_ref<const std::string&>() == "userMessage";
    if (!user) return fail("the refused turn recorded more than the user's message");
  }

  std::vector<nlohmann::ordered_json> history;
  for (const auto& turn : turns) {
    if (has_refused_id(turn)) continue;
    // The user's words as the turn recorded them, without the current-time line and the recall block
    // that went in front of them and are sent afresh with every turn.
    json spoken = turn;
    if (spoken.is_object() && spoken.contains("items") && spoken["items"].is_array()) {
      for (auto& item : spoken["items"]) {
        if (!item.is_object() || item.value("type", json()) != "userMessage") continue;
        json texts = json::array();
        for (std::string& text : user_item_texts(json::array({item}))) {
          texts.push_back({{"type", "text"}, {"text", std::move(text)}});
        }
        item["content"] = std::move(texts);
      }
    }
    for (auto& message : turn::turn_transcript_messages(spoken)) history.push_back(std::move(message));
  }
  return history;
}

json retry_messages(const std::vector<nlohmann::ordered_json>& history, const json& messages, bool has_recall_text) {
  if (has_recall_text) return messages;
  json out = json::array();
  for (const auto& message : history) out.push_back(json(message));
  if (messages.is_array()) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (!counts_as_user_message(*it)) continue;
      out.push_back(*it);
      break;
    }
  }
  return out;
}

namespace {

// The lookup takes its database by reference: this frame keeps the copy while it runs.
Task<Result<std::optional<std::string>>> read_codex_thread_mapping(database::app::AppDatabase database,
                                                                   std::string chat_thread_id) {
  co_return co_await database::app::lookup_codex_thread_id(database, std::move(chat_thread_id));
}

// The service's stored token as the secret store holds it; a name that is no Google service reads as
// unreadable.
Task<Result<std::optional<std::string>>> stored_google_token(database::app::AppDatabase database,
                                                             std::string service) {
  Result<integrations::google::GoogleService> parsed = integrations::google::parse_google_service(service);
  if (!parsed) co_return std::unexpected(parsed.error());
  Result<database::app::AppSecretStore> store = database::app::secret_store_on(database);
  if (!store) co_return std::unexpected(store.error());
  co_return co_await store->read_secret(integrations::google::google_token_key(*parsed));
}

}  // namespace

ChatTurnServices runtime_chat_turn_services(std::shared_ptr<CodexRuntimeState> state,
                                            std::function<Task<Status>()> ensure_routing_server,
                                            database::app::AppDatabase database) {
  ChatTurnServices services;
  services.ensure_routing_server = std::move(ensure_routing_server);
  services.connect = [state]() { return codex_runtime_client(state); };
  services.read_mapping = [database](std::string chat_thread_id) {
    return read_codex_thread_mapping(database, std::move(chat_thread_id));
  };
  services.record_mapping = [database](std::string chat_thread_id, std::string codex_thread_id,
                                       std::int64_t time) -> Task<Status> {
    return database::app::record_codex_thread_mapping(database, std::move(chat_thread_id), std::move(codex_thread_id),
                                                      time);
  };
  services.google_tokens = [database](std::string service) { return stored_google_token(database, std::move(service)); };
  services.approvals = state ? state->pending_approvals : nullptr;
  if (state) {
    services.clock = state->services.clock;
    services.computer_use = state->computer_use;
    services.protected_actions = state->protected_actions;
    services.feature_alerts = state->feature_alerts;
  }
  return services;
}

// The developer instructions of the turn: the chat's, with what the Google services and computer use allow.
Task<std::string> turn_instructions(const ChatTurnRequest& request, const ChatTurnServices& services) {
  const bool computer_use = services.computer_use_enabled ? services.computer_use_enabled()
                                                         : computer_use_allowed(services.computer_use.get());

  GoogleTokenSource tokens = services.google_tokens;
  if (!tokens) {
    tokens = [](std::string) -> Task<Result<std::optional<std::string>>> { co_return std::optional<std::string>(); };
  }
  Task<std::array<GoogleServiceStatus, 3>> checking_google = google_service_statuses(std::move(tokens));
  const std::array<GoogleServiceStatus, 3> google = co_await std::move(checking_google);
  co_return build_developer_instructions(request.messages, google_guidance(google), computer_use,
                                                                 integrations::offered_provider_names());
}

// The runtime thread of the chat, started when there is none (its mapping then recorded).
Task<Result<ResolvedThread>> find_chat_thread(AppServerClient& client, const ChatTurnServices& services,
                                              const CodexThreadSettings& settings, const ChatTurnRequest& request,
                                              std::int64_t start_time) {
  // Failures while finding the thread raise the runtime alert when they came from a closed connection.
  const auto thread_failure = [&](std::string text) -> Result<ResolvedThread> {
    if (app_server_client_closed(client)) raise_chat_runtime_alert(services);
    return fail(std::move(text));
  };
  Task<Result<std::optional<std::string>>> reading = services.read_mapping(request.thread_id);
  Result<std::optional<std::string>> mapped = co_await std::move(reading);
  if (!mapped) co_return thread_failure("could not read the thread mapping: " + error_text(mapped.error()));

  Task<Result<ResolvedThread>> resolving =
      resolve_chat_thread(client, services, settings, request.thread_id, *mapped);
  Result<ResolvedThread> thread = co_await std::move(resolving);
  if (!thread) co_return thread_failure(thread.error().what());
  if (thread->fresh) {
    Task<Status> recording = services.record_mapping(request.thread_id, thread->thread_id, start_time);
    Status recorded = co_await std::move(recording);
    if (!recorded) co_return thread_failure(error_text(recorded.error()));
  }
  co_return std::move(*thread);
}

// What the turn's attempt carries beside its input: the settings, the instructions and the run's seams.
void fill_turn_context(turn::TurnContext& context, const ChatTurnRequest& request, const ChatTurnServices& services,
                       const CodexThreadSettings& settings, const std::string& instructions,
                       ChatThreadObserver* observer, std::shared_ptr<AppServerClient> client,
                       RegisteredTurnRun& registered) {
  context.reasoning_effort = settings.effort;
  context.observer = observer;
  context.extra_instructions = instructions;
  context.run_key = request.thread_id;
  context.approvals = services.approvals.get();
  context.client = client;
  context.run = &registered;
  context.unattended = request.unattended;
  context.rerod_available = settings.offer_dynamic_tools;
  context.computer_use = request.options.computer_use;
  context.protected_actions = services.protected_actions;
  context.require_idle = request.options.require_idle;
}

// After a clean turn: the memory note, the runtime's feature mark cleared, the workspace's new artifacts.
void finish_clean_turn(const ChatTurnRequest& request, const ChatTurnServices& services, const TurnOutcome& outcome,
                       const std::optional<std::string>& query, const WorkspaceBefore& before,
                       const AppServerClient& client, turn::RunChunkSink& sink) {
  if (outcome.failure && app_server_client_closed(client)) raise_chat_runtime_alert(services);
  const bool clean = !outcome.failure;
  // A message without words (a picture alone) still leaves the answer in memory: the record skips the
  // blank user side on its own.
  if (clean && outcome.status == TurnStatus::completed && request.memory && request.memory->record_turn &&
      !trim_unicode_space(outcome.text).empty()) {
    request.memory->record_turn(request.thread_id, query.value_or(std::string()), outcome.text);
  }
  if (clean && services.feature_alerts &&
      (outcome.status == TurnStatus::completed || outcome.status == TurnStatus::interrupted)) {
    services.feature_alerts->clear(kChatRuntimeFeature);
  }
  if (clean && outcome.status == TurnStatus::completed) {
    register_workspace_artifacts(request.thread_id, before, outcome.diff, sink);
  }
}

Task<ChatTurnResult> run_chat_turn(ChatTurnRequest request, ChatTurnServices services, turn::RunChunkSink& sink,
                                   const ThreadRunGuard& run, std::int64_t start_time, ChatThreadObserver* observer) {
  if (request.unattended == true) request.messages = unattended_notice(request.messages);
  if (run_stop_requested(run)) co_return cancelled_turn(sink);

  Result<std::vector<turn::InputItem>> selected = select_turn_messages(request.messages, false);
  if (!selected) co_return fail(error_text(selected.error()));
  if (selected->empty() && !request.skill) co_return fail("there is nothing to send in this turn");

  if (services.ensure_routing_server) {
    Task<Status> routing = services.ensure_routing_server();
    Status routed = co_await std::move(routing);
    if (!routed) co_return fail(error_text(routed.error()));
  }

  Task<Result<std::shared_ptr<AppServerClient>>> connecting = services.connect();
  Result<std::shared_ptr<AppServerClient>> connected = co_await std::move(connecting);
  if (!connected) {
    raise_chat_runtime_alert(services);
    co_return fail(error_text(connected.error()));
  }
  std::shared_ptr<AppServerClient> client = std::move(*connected);

  CodexThreadSettings settings = request.settings;
  settings.offer_dynamic_tools = request.unattended != false;
  Task<std::string> instructing = turn_instructions(request, services);
  const std::string instructions = co_await std::move(instructing);

  if (run_stop_requested(run)) co_return cancelled_turn(sink);

  Task<Result<ResolvedThread>> finding = find_chat_thread(*client, services, settings, request, start_time);
  Result<ResolvedThread> thread = co_await std::move(finding);
  if (!thread) co_return std::unexpected(thread.error());

  WorkspaceBefore before = snapshot_workspace(settings.cwd);

  bool full_history = thread->fresh;
  if (observer != nullptr) {
    Task<Result<bool>> readying = observer->on_thread_ready(client, *thread);
    Result<bool> ready = co_await std::move(readying);
    if (!ready) co_return fail(error_text(ready.error()));
    full_history = *ready;
  }
  Result<std::vector<turn::InputItem>> input = build_turn_input(request.messages, full_history, request.skill);
  if (!input) co_return fail(error_text(input.error()));

  TurnAttempt attempt;
  attempt.leading.push_back(turn::InputItem::make_text(current_time_line(*services.clock)));
  const std::optional<std::string> query = recall_query_text(request.recall_text, request.messages);
  if (query && request.memory) {
    Task<std::optional<std::string>> recalling = recall_turn_memory(*request.memory, *query);
    std::optional<std::string> block = co_await std::move(recalling);
    if (block) attempt.leading.push_back(turn::InputItem::make_text(std::move(*block)));
  }

  if (run_stop_requested(run)) co_return cancelled_turn(sink);

  if (!services.approvals) services.approvals = std::make_shared<PendingApprovalRegistry>();
  RegisteredTurnRun registered(run);
  turn::TurnContext& context = attempt.context;
  fill_turn_context(context, request, services, settings, instructions, observer, client, registered);
  // Every turn holds a computer-use broker session; the chat path opens it in the background.
  std::optional<RunBrokerSession> own_broker;
  if (services.broker == nullptr) {
    // Named before the await: GCC 12 mishandles a conditional's temporaries beside a co_await.
    std::shared_ptr<RunGenerations> generations;
    if (services.computer_use) generations = services.computer_use->generations;
    BrokerCall call = broker_call_of(services.computer_use.get());
    const Executor executor = co_await boost::asio::this_coro::executor;
    own_broker.emplace(executor, std::move(call), std::move(generations));
  }
  context.broker = services.broker != nullptr ? services.broker : &*own_broker;
  context.report_feature_broken = [alerts = services.feature_alerts](std::string_view feature, std::string_view title,
                                                                     std::string_view body) {
    if (alerts) alerts->report(feature, title, body);
  };

  HeldChunkSink holder(sink);
  Task<ChatTurnResult> first_attempt = start_attempt(attempt, *thread, *input, holder, full_history);
  ChatTurnResult attempted = co_await std::move(first_attempt);
  if (!attempted) {
    holder.flush();
    co_return attempted;
  }
  TurnOutcome outcome = std::move(*attempted);

  if (!thread->fresh && provider_refused_history(outcome, holder.holding_ended()) && !run_stop_requested(run)) {
    RecoveryInputs inputs{request, services, client, attempt, sink, *thread, start_time, observer};
    Task<ChatTurnResult> recovering = recover_refused_history(inputs, std::move(outcome), holder);
    ChatTurnResult recovered = co_await std::move(recovering);
    if (!recovered) co_return recovered;
    outcome = std::move(*recovered);
  } else {
    holder.flush();
  }

  finish_clean_turn(request, services, outcome, query, before, *client, sink);
  sink.push_chunk(turn::plain_chunk("finish"));
  co_return outcome;
}

Task<void> release_deleted_chat_thread(std::shared_ptr<CodexRuntimeState> state, std::string chat_thread_id,
                                      std::optional<std::string> agent_thread_id) {
  if (!state) co_return;
  // Held while the thread is released, so that no new turn of the chat loads it again meanwhile.
  std::optional<ThreadRunGuard> guard;
  const auto claim = [&] {
    Result<ThreadRunGuard> claimed = begin_thread_run(state->runs, chat_thread_id);
    if (claimed) guard.emplace(std::move(*claimed));
    return guard.has_value();
  };
  if (!claim()) {
    // A turn of the chat is still under way: nothing it answers can be kept, so it is stopped, and the
    // thread is released once the turn has let go of it.
    Task<Result<bool>> interrupting = interrupt_thread_run(state->runs, chat_thread_id);
    Result<bool> interrupted = co_await std::move(interrupting);
    if (!interrupted) {
      log_line(LogLevel::warn, "codex::chat: ",
               "could not stop the turn of the deleted chat " + chat_thread_id + ": " + interrupted.error().what());
    }
    const Clock& clock = *state->services.clock;
    const auto deadline = clock.monotonic_now() + state->timings.deleted_turn_end_wait;
    while (!claim() && clock.monotonic_now() < deadline) co_await sleep_for(state->timings.deleted_turn_end_poll);
    if (!guard) {
      // The deletion answers now; the thread, and the tool servers it holds, go once the turn lets go of
      // it, instead of staying until the program exits.
      const Executor executor =
          state->services.executor ? state->services.executor : pool_executor(co_await boost::asio::this_coro::executor);
      std::weak_ptr<CodexRuntimeState> weak_state = state;
      auto release_once_ended = [weak_state, executor, chat_thread_id,
                                 agent_thread_id](std::optional<TurnBinding> binding) {
        std::shared_ptr<CodexRuntimeState> alive = weak_state.lock();
        if (!alive) return;
        // A turn that made its thread after the deletion read the chat's mapping names it in its binding.
        std::optional<std::string> thread = agent_thread_id;
        if (!thread && binding && !binding->thread_id.empty()) thread = binding->thread_id;
        spawn_posted(executor, release_deleted_chat_thread(std::move(alive), chat_thread_id, std::move(thread)),
                     "deleted chat thread release");
      };
      if (when_thread_run_ends(state->runs, chat_thread_id, std::move(release_once_ended))) {
        log_line(LogLevel::warn, "codex::chat: ",
                 "the turn of the deleted chat " + chat_thread_id +
                     " has not ended yet; its agent thread is released once it does");
        co_return;
      }
      // It ended just now.
      if (!claim()) co_return;
    }
  }
  if (!agent_thread_id) co_return;
  Task<std::shared_ptr<AppServerClient>> connecting = running_app_server_client(state);
  std::shared_ptr<AppServerClient> client = co_await std::move(connecting);
  if (!client) co_return;
  Task<Status> releasing = release_runtime_thread(*client, *agent_thread_id, state->timings.thread_close_wait);
  Status released = co_await std::move(releasing);
  if (!released) {
    log_line(LogLevel::warn, "codex::chat: ",
             "could not release the agent thread " + *agent_thread_id + " of the deleted chat " + chat_thread_id + ": " +
                 released.error().what());
  }
}

}  // namespace tavrin::codex
