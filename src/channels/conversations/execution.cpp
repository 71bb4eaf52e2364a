#include "channels/conversations/execution.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "channels/conversations/context.hpp"
#include "channels/conversations/events.hpp"
#include "channels/conversations/media.hpp"
#include "channels/conversations/turn_artifacts.hpp"
#include "chat/attachments.hpp"
#include "chat/channel_attachments.hpp"
#include "codex/app_server/client.hpp"
#include "codex/app_server/launch.hpp"
#include "codex/state.hpp"
#include "codex/unattended.hpp"
#include "codex/workspace.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "database/app/channel_conversations.hpp"
#include "analytics/analytics.hpp"
#include "database/app/codex_threads.hpp"
#include "models/routing/server.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using codex::turn::InputItem;
using codex::turn::TurnStatus;

constexpr std::string_view kNoModel = "The native runtime did not resolve a model for this request.";
constexpr std::string_view kNoIdentity = "Missing native channel dispatch identity";

std::string error_text(const Error& error) { return error.what(); }

const std::string* string_at(const json& object, const json::json_pointer& pointer) {
  if (!object.contains(pointer)) return nullptr;
  const json& value = object.at(pointer);
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

using ChatTurnDriver = decltype(ChannelTurnServices::run_chat_turn);

struct DispatchIdentity {
  std::string thread_id;
  std::string generation;
  std::string model;
};

// What the chat turn tells a channel turn while it runs: the thread it runs on, the input it sends and
// whether that seeds the conversation's history, the runtime's turn id and its notifications. Each field
// has its own lock or is a single atomic; none is held across a store write.
class ChannelTurnObserver final : public codex::ChatThreadObserver {
 public:
  ChannelTurnObserver(database::app::AppDatabase db, database::app::ChannelConversationRecord conversation,
                      std::string turn_id, std::shared_ptr<std::atomic<bool>> dispatched)
      : db_(std::move(db)), conversation_(std::move(conversation)), turn_id_(std::move(turn_id)),
        dispatched_(std::move(dispatched)) {}

  Task<Result<bool>> on_thread_ready(std::shared_ptr<codex::AppServerClient> client, codex::ResolvedThread thread) override {
    if (trim_unicode_space(thread.model).empty()) co_return fail(std::string(kNoModel));
    const std::string generation = client ? client->generation() : std::string();
    Task<Status> recording = database::app::record_turn_native_ids(db_, turn_id_, thread.thread_id, generation, std::nullopt);
    Status recorded = co_await std::move(recording);
    if (!recorded) co_return std::unexpected(recorded.error());
    {
      std::lock_guard lock(identity_mutex_);
      identity_ = DispatchIdentity{thread.thread_id, generation, thread.model};
    }
    co_return thread.fresh || !conversation_.seeded_native_thread_id ||
        *conversation_.seeded_native_thread_id != thread.thread_id;
  }

  Task<Status> on_thread_replaced(std::shared_ptr<codex::AppServerClient> client, codex::ResolvedThread thread) override {
    std::optional<DispatchIdentity> identity = this->identity();
    if (!identity) co_return fail(std::string(kNoIdentity));
    const std::string generation = client ? client->generation() : std::string();
    auto moving = [turn = turn_id_, old = identity->thread_id, fresh = thread.thread_id, generation](database::Connection& c) {
      return database::app::rebind_refused_dispatch(c, turn, old, fresh, generation);
    };
    Status moved = co_await db_.call(std::move(moving));
    if (!moved) co_return moved;
    {
      std::lock_guard lock(identity_mutex_);
      identity_ = DispatchIdentity{thread.thread_id, generation, thread.model};
    }
    dispatch_.store(false);
    terminal_.store(false);
    co_return Status{};
  }

  Task<std::optional<std::string>> on_input_dispatch(const std::string& thread_id, const std::vector<InputItem>& input,
                                                     std::uint8_t seeding) override {
    if (seeding != 0) {
      json texts = json::array();
      for (const InputItem& item : input) {
        if (item.kind == InputItem::Kind::text) texts.push_back(item.text);
      }
      const std::string digest = sha256_hex(byte_view(texts.dump()));
      auto recording = [conversation = conversation_.id, turn = turn_id_, thread_id,
                        revision = conversation_.content_revision, digest](database::Connection& c) {
        return database::app::record_seed_attempt(c, conversation, turn, thread_id, revision, digest);
      };
      Status recorded = co_await db_.call(std::move(recording));
      if (!recorded) co_return error_text(recorded.error());
    }
    {
      std::lock_guard lock(inputs_mutex_);
      expected_ = input;
    }
    seed_pending_.store(seeding != 0);
    dispatch_.store(true);
    dispatched_->store(true);
    co_return std::nullopt;
  }

  // The runtime refused the start: that dispatch is settled.
  void turn_start_failed(const std::string& /*error*/) override { dispatch_.store(false); }

  Task<std::optional<std::string>> on_turn_started(const std::string& native_turn_id) override {
    std::optional<DispatchIdentity> identity = this->identity();
    if (!identity) co_return std::string(kNoIdentity);
    Task<Status> recording = database::app::record_turn_native_ids(db_, turn_id_, identity->thread_id,
                                                                   identity->generation, native_turn_id);
    Status recorded = co_await std::move(recording);
    if (!recorded) co_return error_text(recorded.error());
    std::lock_guard lock(inputs_mutex_);
    native_turn_id_ = native_turn_id;
    co_return std::nullopt;
  }

  Task<std::optional<std::string>> on_notification(const std::string& method, const json& params) override {
    if (method == "turn/completed") {
      const std::string* status = string_at(params, json::json_pointer("/turn/status"));
      if (status != nullptr && (*status == "completed" || *status == "interrupted" || *status == "failed")) {
        terminal_.store(true);
      }
    }
    if (!seed_pending_.load()) co_return std::nullopt;
    if (method != "item/started" && method != "item/completed") co_return std::nullopt;
    const std::string* type = string_at(params, json::json_pointer("/item/type"));
    if (type == nullptr || *type != "userMessage") co_return std::nullopt;
    std::optional<DispatchIdentity> identity = this->identity();
    if (!identity) co_return std::string("Missing native seed identity");
    std::optional<std::string> native_turn;
    std::vector<InputItem> expected;
    {
      std::lock_guard lock(inputs_mutex_);
      native_turn = native_turn_id_;
      expected = expected_;
    }
    const std::string* thread = string_at(params, json::json_pointer("/threadId"));
    const std::string* turn = string_at(params, json::json_pointer("/turnId"));
    const std::string* item = string_at(params, json::json_pointer("/item/id"));
    if (thread == nullptr || *thread != identity->thread_id || !native_turn || turn == nullptr || *turn != *native_turn ||
        item == nullptr || item->empty() || !content_matches(params["item"].value("content", json()), expected)) {
      co_return std::nullopt;
    }
    auto confirming = [conversation = conversation_.id, turn_id = turn_id_, thread_id = identity->thread_id](database::Connection& c) {
      return database::app::confirm_seeded_thread(c, conversation, turn_id, thread_id);
    };
    Result<bool> confirmed = co_await db_.call(std::move(confirming));
    if (!confirmed) co_return error_text(confirmed.error());
    seed_pending_.store(false);
    co_return std::nullopt;
  }

  std::optional<DispatchIdentity> identity() const {
    std::lock_guard lock(identity_mutex_);
    return identity_;
  }
  bool dispatch_pending() const { return dispatch_.load(); }
  bool terminal_reported() const { return terminal_.load(); }

 private:
  static bool content_matches(const json& content, const std::vector<InputItem>& expected) {
    if (!content.is_array() || content.empty() || content.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const json& element = content[i];
      if (!element.is_object()) return false;
      const InputItem& input = expected[i];
      if (input.kind == InputItem::Kind::text) {
        if (element.value("type", json()) != "text" || element.value("text", json()) != input.text) return false;
      } else if (input.kind == InputItem::Kind::local_image) {
        if (element.value("type", json()) != "localImage" || element.value("path", json()) != input.path) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Constant after construction.
  database::app::AppDatabase db_;
  database::app::ChannelConversationRecord conversation_;
  std::string turn_id_;
  std::shared_ptr<std::atomic<bool>> dispatched_;

  mutable std::mutex identity_mutex_;
  std::optional<DispatchIdentity> identity_;  // guarded by identity_mutex_
  std::mutex inputs_mutex_;
  std::vector<InputItem> expected_;           // guarded by inputs_mutex_
  std::optional<std::string> native_turn_id_;  // guarded by inputs_mutex_
  std::atomic<bool> seed_pending_{false};
  std::atomic<bool> dispatch_{false};
  std::atomic<bool> terminal_{false};
};

// Records the run's chunks and publishes throttled reply drafts while the turn runs.
class ChannelChunkSink final : public codex::turn::RunChunkSink {
 public:
  // Copies what it needs: an overrun turn may still push while execution has moved on.
  ChannelChunkSink(const ChannelTurnServices& services, const ChannelTurnRun& run, bool truncated)
      : store_draft_(services.store_draft), emit_draft_(services.emit_draft), stopping_(services.stopping),
        clock_(services.clock),
        floor_(services.timings.draft_interval), cap_(std::max(services.timings.draft_interval, services.timings.draft_interval_cap)),
        conversation_id_(run.conversation_id), turn_id_(run.turn.id), turn_seq_(run.turn.seq),
        assistant_message_id_(run.turn.assistant_message_id), generation_(run.runtime_generation), truncated_(truncated),
        interval_(floor_), last_(clock_->monotonic_now()) {}

  void push_chunk(codex::turn::UiChunk chunk) override {
    std::string bytes;
    try {
      bytes = chunk.dump();
    } catch (const nlohmann::json::exception&) {
      return;  // text that is not UTF-8 cannot be written as JSON: the chunk is left out, and drafts nothing
    }
    std::unique_lock lock(mutex_);
    transcript_.push_chunk_json(bytes);
    const auto now = clock_->monotonic_now();
    if (revision_ > 0 && now - last_ < interval_) return;
    const auto started = clock_->monotonic_now();
    ++revision_;
    json parts = transcript_.parts();
    // Twenty times the build, measured whole: a 7.9 ms build spaces drafts 158 ms apart.
    const std::chrono::steady_clock::duration took = clock_->monotonic_now() - started;
    interval_ = std::clamp<std::chrono::steady_clock::duration>(took * 20, floor_, cap_);
    last_ = clock_->monotonic_now();
    ChannelTurnDraft draft{.conversation_id = conversation_id_,
                           .turn_id = turn_id_,
                           .turn_seq = turn_seq_,
                           .assistant_message_id = assistant_message_id_,
                           .runtime_generation = generation_,
                           .draft_revision = revision_,
                           .message = {{"id", assistant_message_id_},
                                       {"role", "assistant"},
                                       {"parts", std::move(parts)},
                                       {"metadata", {{"contextWindowTruncated", truncated_}}}}};
    lock.unlock();
    if (stopping_ && stopping_()) return;
    if (store_draft_) store_draft_(conversation_id_, draft);
    if (emit_draft_) emit_draft_(channel_turn_draft_json(draft));
  }
  void turn_started(std::string /*turn_id*/) override {}

  json parts() const {
    std::lock_guard lock(mutex_);
    return transcript_.parts();
  }
  std::optional<std::string> last_error() const {
    std::lock_guard lock(mutex_);
    return transcript_.last_error();
  }

 private:
  // Constant after construction.
  const std::function<void(const std::string&, const ChannelTurnDraft&)> store_draft_;
  const std::function<void(const ordered_json&)> emit_draft_;
  const std::function<bool()> stopping_;
  const std::shared_ptr<const tavrin::Clock> clock_;
  const std::chrono::milliseconds floor_;
  const std::chrono::milliseconds cap_;
  const std::string conversation_id_;
  const std::string turn_id_;
  const std::int64_t turn_seq_;
  const std::string assistant_message_id_;
  const std::string generation_;
  const bool truncated_;

  mutable std::mutex mutex_;
  codex::UnattendedTranscriptSink transcript_{nullptr};  // guarded by mutex_
  std::uint64_t revision_ = 0;                           // guarded by mutex_
  std::chrono::steady_clock::duration interval_;         // guarded by mutex_
  std::chrono::steady_clock::time_point last_;           // guarded by mutex_
};

std::int64_t now_ms(const ChannelTurnServices& services) {
  return static_cast<std::int64_t>(unix_millis(services.clock->system_now()));
}

// Saves the completion, keeping it in the pending completions until the save succeeded.
Task<Status> save_completion(const ChannelTurnServices& services, ChannelTurnCompletion completion) {
  if (services.remember_completion) services.remember_completion(completion.turn_id, completion);
  auto saving = [completion](database::Connection& c) { return complete_channel_turn(c, completion); };
  Result<bool> saved = co_await services.db.call(std::move(saving));
  if (!saved) co_return std::unexpected(saved.error());
  co_return Status{};
}

// The prompt's ready attachments checked against their digests, off the runtime's threads; the parts
// that fail become failed in this copy.
Task<Status> verify_prompt_attachments(const std::string& thread_id, json& prompt) {
  auto checking = [thread_id, message = prompt]() { return chat::check_ready_channel_attachments(thread_id, message); };
  std::vector<std::pair<std::size_t, std::string>> failed;
  try {
    failed = co_await run_blocking(std::move(checking));
  } catch (const std::exception&) {
    co_return fail("Attachment verification stopped unexpectedly");
  }
  for (const auto& [index, error] : failed) {
    json& data = prompt["parts"][index]["data"];
    for (const char* key : {"path", "previewPath", "imagePaths", "derivativePaths", "extractedText"}) data.erase(key);
    data["status"] = "failed";
    data["error"] = error;
  }
  co_return Status{};
}

// The chat turn with everything it refers to kept alive in its own frame.
Task<codex::TurnResult> drive_chat_turn(ChatTurnDriver driver, codex::ChatTurnRequest request,
                                        std::shared_ptr<ChannelChunkSink> sink,
                                        std::shared_ptr<ChannelTurnObserver> observer,
                                        std::shared_ptr<codex::ThreadRunGuard> guard, std::int64_t start_time) {
  Task<codex::ChatTurnResult> turning = driver(std::move(request), *sink, *guard, start_time, observer.get());
  co_return co_await std::move(turning);
}

bool is_sign_in_failure(const std::string& error) {
  return error.find("personal_sign_in_required") != std::string::npos ||
         error.find("The enrolled signing key was lost. Sign in again for cloud access") != std::string::npos;
}

}  // namespace

Result<MessageFormat> channel_message_format(std::string_view platform) {
  if (platform == "discord") return MessageFormat{2000, MessageLengthUnit::Utf16CodeUnits};
  if (platform == "telegram") return MessageFormat{4096, MessageLengthUnit::Utf16CodeUnits};
  if (platform == "whatsapp" || platform == "imessage" || platform == "slack") {
    return MessageFormat{4000, MessageLengthUnit::Characters};
  }
  return fail("Unsupported channel message format");
}

Result<std::vector<DeliveryIntent>> plan_reply_deliveries(const ChannelTurnServices& services,
                                                          const database::app::ChannelConversationRecord& conversation,
                                                          std::string_view text) {
  std::optional<MessageFormat> format;
  if (services.registered_format) format = services.registered_format(conversation.platform, conversation.account_id);
  if (!format) {
    TAVRIN_ASSIGN_OR_RETURN(format, channel_message_format(conversation.platform));
  }
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> chunks, split_channel_message(text, true, format->limit, format->unit));
  std::vector<DeliveryIntent> out;
  for (std::string& chunk : chunks) out.push_back(DeliveryIntent{std::move(chunk), std::nullopt});
  return out;
}

std::optional<std::string> unreadable_attachments_notice(const json& message) {
  if (!message.is_object() || !message.contains("parts") || !message["parts"].is_array()) return std::nullopt;
  std::vector<std::string> labels;
  for (const json& part : message["parts"]) {
    if (!part.is_object() || part.value("type", json()) != "data-channel-attachment") continue;
    const json data = part.value("data", json::object());
    if (data.is_object() && data.value("status", json()) == "ready") continue;
    const json filename = data.is_object() ? data.value("filename", json()) : json();
    std::string label = filename.is_string() ? filename.get<std::string>() : filename.dump();
    if (data.is_object() && data.contains("error") && !data["error"].is_null()) {
      const json& error = data["error"];
      label += " (" + (error.is_string() ? error.get<std::string>() : error.dump()) + ")";
    }
    labels.push_back(std::move(label));
  }
  if (labels.empty()) return std::nullopt;
  std::string joined = labels.front();
  for (std::size_t i = 1; i < labels.size(); ++i) joined += ", " + labels[i];
  return "I couldn't read these attachments: " + joined + ".";
}

// A. The conversation as it is now, and an agent thread it did not seed forgotten.
Task<Result<database::app::ChannelConversationRecord>> current_conversation(const database::app::AppDatabase& db,
                                                                            std::string conversation_id) {
  Task<Result<database::app::ChannelConversationRecord>> reading = database::app::get_channel_conversation(db, conversation_id);
  Result<database::app::ChannelConversationRecord> conversation = co_await std::move(reading);
  if (!conversation) co_return std::unexpected(conversation.error());
  Task<Result<std::optional<std::string>>> looking = database::app::lookup_codex_thread_id(db, conversation->thread_id);
  Result<std::optional<std::string>> mapped = co_await std::move(looking);
  if (!mapped) co_return std::unexpected(mapped.error());
  if (*mapped && *mapped != conversation->seeded_native_thread_id) {
    Task<Status> deleting = database::app::delete_codex_thread_mapping(db, conversation->thread_id);
    Status deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(deleted.error());
    auto resetting = [id = conversation->id](database::Connection& c) { return clear_conversation_seed(c, id); };
    Status reset = co_await db.call(std::move(resetting));
    if (!reset) co_return std::unexpected(reset.error());
  }
  co_return conversation;
}

// The conversation's latest messages, oldest first, and where the turn's prompt is among them.
struct TurnMessages {
  std::vector<json> messages;
  std::optional<std::size_t> prompt_index;
  bool forced_note = false;
};

// B. The prompt's attachments are checked against their digests as the messages are read.
Task<Result<TurnMessages>> load_turn_messages(const database::app::AppDatabase& db, std::string thread_id,
                                              std::string user_message_id) {
  auto loading = [thread = thread_id](database::Connection& c) {
    return database::app::page_channel_messages(c, thread, std::nullopt, 100);
  };
  Result<std::vector<std::pair<std::int64_t, json>>> rows = co_await db.call(std::move(loading));
  if (!rows) co_return std::unexpected(rows.error());
  std::reverse(rows->begin(), rows->end());
  const bool forced_note = !rows->empty() && rows->front().first >= 2;
  std::vector<json> messages;
  messages.reserve(rows->size());
  std::optional<std::size_t> prompt_index;
  for (auto& [seq, message] : *rows) {
    localize_attachment_paths(thread_id, message);
    if (!prompt_index && message.is_object() && message.value("id", json()) == user_message_id) {
      Task<Status> verifying = verify_prompt_attachments(thread_id, message);
      Status verified = co_await std::move(verifying);
      if (!verified) co_return std::unexpected(verified.error());
      prompt_index = messages.size();
    }
    messages.push_back(std::move(message));
  }
  co_return TurnMessages{std::move(messages), prompt_index, forced_note};
}

// C. The early answer when nothing of the prompt is usable: the notice, and a plea to send again.
Task<Status> answer_unusable_prompt(const ChannelTurnServices& services,
                                    const database::app::ChannelConversationRecord& conversation,
                                    const ChannelTurnRecord& turn, const std::string& notice) {
  const std::string reply = notice + " Please send the attachments again.";
  Result<std::vector<DeliveryIntent>> chunks = plan_reply_deliveries(services, conversation, reply);
  if (!chunks) co_return std::unexpected(chunks.error());
  ChannelTurnCompletion completion{
      .turn_id = turn.id,
      .status = "failed",
      .finished_at = now_ms(services),
      .error = reply,
      .model = std::nullopt,
      .assistant_message = {{"id", turn.assistant_message_id}, {"role", "assistant"},
                            {"parts", json::array({{{"type", "text"}, {"text", reply}}})},
                            {"metadata", {{"channelOutcome", "failed"}}}},
      .artifact_versions = {},
      .reply_intents = std::move(*chunks)};
  Task<Status> saving = save_completion(services, std::move(completion));
  Status saved = co_await std::move(saving);
  if (!saved) co_return saved;
  if (services.forget_completion) services.forget_completion(turn.id);
  co_return Status{};
}

// E. A dispatched turn whose end the runtime never reported waits until its generation is gone.
Task<Status> await_runtime_cleanup(const ChannelTurnServices& services, const ChannelTurnRun& run,
                                   const ChannelTurnObserver& observer, const codex::TurnResult& result) {
  const bool reported = result && (result->status == TurnStatus::completed || result->status == TurnStatus::interrupted ||
                                   result->status == TurnStatus::failed);
  if (observer.dispatch_pending() && !(observer.terminal_reported() || reported)) {
    std::optional<DispatchIdentity> identity = observer.identity();
    const std::string generation = identity ? identity->generation : run.runtime_generation;
    if (!services.check_runtime_cleanup) co_return fail(std::string(kAwaitingCleanup));
    Result<bool> confirmed = services.check_runtime_cleanup(generation);
    if (!confirmed) co_return std::unexpected(confirmed.error());
    if (!*confirmed && services.stop_runtime_generation) {
      Task<Status> stopping = services.stop_runtime_generation(generation);
      Status stopped = co_await std::move(stopping);
      if (!stopped) co_return stopped;
    }
    confirmed = services.check_runtime_cleanup(generation);
    if (!confirmed) co_return std::unexpected(confirmed.error());
    if (!*confirmed) co_return fail(std::string(kAwaitingCleanup));
  }
  co_return Status{};
}

// F. The outcome and G. the reply, with the notice put in front of both.
struct ChannelReplyOutcome {
  json parts;
  std::string label;
  std::optional<std::string> error;
  bool sign_in = false;
  std::string reply;
};

ChannelReplyOutcome channel_reply_outcome(const codex::TurnResult& result, const ChannelTurnRun& run,
                                          const ChannelChunkSink& sink, const std::optional<std::string>& notice) {
  json parts = sink.parts();
  const std::optional<std::string> transcript_error = sink.last_error();
  const std::string answer = codex::join_agent_message_texts(parts);
  std::string label;
  std::optional<std::string> error;
  if (!result) {
    error = error_text(result.error());
    label = run.stop.cancelled() || error->find("timed out") != std::string::npos ? "interrupted" : "failed";
  } else if (result->status == TurnStatus::completed && !result->failure && !transcript_error) {
    label = "completed";
  } else {
    label = result->status == TurnStatus::interrupted ? "interrupted" : "failed";
    error = result->failure ? result->failure : transcript_error;
  }
  const bool sign_in = error && is_sign_in_failure(*error);
  if (sign_in) error = std::string(kSignInError);

  std::string reply;
  if (label == "completed") {
    reply = trim_unicode_space(answer).empty() ? std::string(kDoneReply) : answer;
  } else if (sign_in) {
    reply = std::string(kSignInReply);
    parts.push_back({{"type", "text"}, {"text", reply}});
  } else if (label == "interrupted") {
    reply = std::string(kInterruptedReply);
  } else {
    reply = std::string(kFailedReply);
  }
  if (notice) {
    parts.insert(parts.begin(), json{{"type", "text"}, {"text", *notice + "\n\n"}});
    reply = *notice + "\n\n" + reply;
  }
  return ChannelReplyOutcome{std::move(parts), std::move(label), std::move(error), sign_in, std::move(reply)};
}

Task<Status> execute_channel_turn(ChannelTurnServices services, ChannelTurnRun run) {
  const database::app::AppDatabase& db = services.db;
  const ChannelTurnRecord& turn = run.turn;
  // Taken before any work, so a consent change while the turn runs keeps its result unreported.
  const std::optional<std::uint64_t> analytics_epoch =
      services.capture_context ? services.capture_context() : std::nullopt;

  Task<Result<database::app::ChannelConversationRecord>> reading = current_conversation(db, run.conversation_id);
  Result<database::app::ChannelConversationRecord> conversation = co_await std::move(reading);
  if (!conversation) co_return std::unexpected(conversation.error());

  Task<Result<TurnMessages>> loading = load_turn_messages(db, conversation->thread_id, turn.user_message_id);
  Result<TurnMessages> loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  std::vector<json>& messages = loaded->messages;
  const std::optional<std::size_t> prompt_index = loaded->prompt_index;
  const bool forced_note = loaded->forced_note;

  // C. The notice, and the early answer when nothing of the prompt is usable.
  std::optional<std::string> notice;
  bool no_usable = false;
  if (prompt_index) {
    notice = unreadable_attachments_notice(messages[*prompt_index]);
    no_usable = has_no_usable_attachment(messages[*prompt_index]);
  }
  if (notice && trim_unicode_space(turn.text).empty() && no_usable) {
    Task<Status> answering = answer_unusable_prompt(services, *conversation, turn, *notice);
    co_return co_await std::move(answering);
  }

  // D. The context, then the run under its deadline.
  Result<ProjectedContext> projected = project_channel_context(messages, turn.user_message_id, forced_note);
  if (!projected) co_return std::unexpected(projected.error());
  const ProjectedContext& context = *projected;
  Result<std::filesystem::path> workspace = codex::resolve_run_workspace(conversation->thread_id, std::nullopt);
  if (!workspace) co_return std::unexpected(workspace.error());

  auto observer = std::make_shared<ChannelTurnObserver>(db, *conversation, turn.id, run.dispatched);
  auto sink = std::make_shared<ChannelChunkSink>(services, run, context.omitted);
  codex::ChatTurnRequest request;
  request.thread_id = conversation->thread_id;
  request.messages = context.messages;
  request.settings.cwd = workspace->string();
  request.settings.no_workspace = true;
  // Nobody at the desktop answers this turn's prompts.
  request.unattended = true;
  request.recall_text = turn.text;
  if (!no_usable && services.memory) request.memory = services.memory();
  const auto start_time = static_cast<std::int64_t>(unix_seconds(services.clock->system_now()));

  codex::GuardedTurn guarded = [driver = services.run_chat_turn, request, sink, observer,
                                start_time](std::shared_ptr<codex::ThreadRunGuard> guard) {
    return drive_chat_turn(driver, request, sink, observer, std::move(guard), start_time);
  };
  codex::RunRegistry registry = services.runtime ? services.runtime->runs : codex::RunRegistry();
  Task<codex::TurnResult> racing =
      codex::run_turn_with_deadline(registry, conversation->thread_id, std::move(guarded), services.timings.deadline,
                                    run.stop, services.stop_runtime, services.timings.deadline_race);
  codex::TurnResult result = co_await std::move(racing);

  Task<Status> cleaning = await_runtime_cleanup(services, run, *observer, result);
  Status cleaned = co_await std::move(cleaning);
  if (!cleaned) co_return cleaned;

  ChannelReplyOutcome outcome = channel_reply_outcome(result, run, *sink, notice);
  json& parts = outcome.parts;
  const std::string& label = outcome.label;
  const std::optional<std::string>& error = outcome.error;
  const bool sign_in = outcome.sign_in;
  const std::string& reply = outcome.reply;
  std::optional<json> model;
  if (std::optional<DispatchIdentity> identity = observer->identity()) model = json{{"id", identity->model}};

  // H. The reply message and the completion.
  Result<std::vector<DeliveryIntent>> chunks = plan_reply_deliveries(services, *conversation, reply);
  if (!chunks) co_return std::unexpected(chunks.error());
  const std::int64_t finished_at = now_ms(services);
  ChannelTurnCompletion completion{
      .turn_id = turn.id,
      .status = label,
      .finished_at = finished_at,
      .error = error,
      .model = model,
      .assistant_message = {{"id", turn.assistant_message_id}, {"role", "assistant"}, {"parts", parts},
                            {"metadata", {{"contextWindowTruncated", context.omitted}, {"channelOutcome", label}}}},
      .artifact_versions = build_artifact_associations(parts, conversation->thread_id, turn.assistant_message_id, finished_at),
      .reply_intents = std::move(*chunks)};
  Task<Status> saving = save_completion(services, std::move(completion));
  Status saved = co_await std::move(saving);
  if (!saved) co_return saved;
  if (analytics_epoch && services.report_unattended) services.report_unattended(*analytics_epoch, "channel", sign_in);
  if (services.forget_completion) services.forget_completion(turn.id);
  if (services.forget_draft) services.forget_draft(run.conversation_id);
  if (services.wake_workers) services.wake_workers();
  co_return Status{};
}

ChannelTurnServices runtime_channel_turn_services(database::app::AppDatabase db,
                                                  std::shared_ptr<codex::CodexRuntimeState> runtime,
                                                  std::function<Task<Status>()> ensure_routing_server) {
  ChannelTurnServices services{.db = db, .runtime = runtime};
  services.run_chat_turn = [runtime, ensure_routing_server, db](codex::ChatTurnRequest request,
                                                                codex::turn::RunChunkSink& sink,
                                                                const codex::ThreadRunGuard& run, std::int64_t start_time,
                                                                codex::ChatThreadObserver* observer) {
    return codex::run_chat_turn(std::move(request), codex::runtime_chat_turn_services(runtime, ensure_routing_server, db),
                                sink, run, start_time, observer);
  };
  services.stop_runtime = [runtime]() { return codex::stop_codex_runtime(runtime); };
  services.check_runtime_cleanup = [runtime](const std::string& generation) {
    return codex::check_runtime_cleanup(*runtime, generation);
  };
  services.stop_runtime_generation = [runtime](std::string generation) {
    return codex::stop_runtime_generation(runtime, std::move(generation));
  };
  return services;
}

ChannelTurnServices channel_turn_services(const SharedConversationService& service) {
  std::weak_ptr<ConversationService> weak = service;
  // The application is looked up at each use: the service holds it weakly.
  auto app_of = [weak]() -> std::optional<platform::framework::AppHandle> {
    SharedConversationService owner = weak.lock();
    return owner ? owner->app() : std::nullopt;
  };
  auto ensure_routing_server = [app_of]() -> Task<Status> {
    std::optional<platform::framework::AppHandle> app = app_of();
    auto routing = app ? app->try_state<models::routing::SharedRoutingState::element_type>() : nullptr;
    if (!routing) co_return Status{};
    Task<Status> starting = models::routing::start_routing_server(std::move(routing));
    co_return co_await std::move(starting);
  };
  std::optional<platform::framework::AppHandle> app = service->app();
  ChannelTurnServices services = runtime_channel_turn_services(
      service->database, app ? app->try_state<codex::CodexRuntimeState>() : nullptr, std::move(ensure_routing_server));
  services.registered_format = [weak](const std::string& platform, const std::string& account) -> std::optional<MessageFormat> {
    SharedConversationService owner = weak.lock();
    if (!owner) return std::nullopt;
    return owner->message_limits.with([&](const auto& limits) -> std::optional<MessageFormat> {
      auto it = limits.find(registration_key(platform, account));
      if (it == limits.end()) return std::nullopt;
      return MessageFormat{it->second.limit, it->second.unit};
    });
  };
  services.store_draft = [weak](const std::string& conversation, const ChannelTurnDraft& draft) {
    SharedConversationService owner = weak.lock();
    if (!owner) return;
    owner->turn_drafts.with([&](auto& drafts) { drafts[conversation] = draft; });
  };
  services.forget_draft = [weak](const std::string& conversation) {
    if (SharedConversationService owner = weak.lock()) owner->turn_drafts.with([&](auto& drafts) { drafts.erase(conversation); });
  };
  services.emit_draft = [app_of](const ordered_json& draft) {
    if (std::optional<platform::framework::AppHandle> app = app_of())
      ignore_error(app->emit("channel-conversation-draft", draft), "no listener is no fault");
  };
  services.stopping = [weak] {
    SharedConversationService owner = weak.lock();
    return !owner || owner->shutdown.cancelled();
  };
  services.wake_workers = [weak] {
    if (SharedConversationService owner = weak.lock()) owner->wake.set();
  };
  services.memory = [app_of]() -> std::optional<codex::MemoryRecallSources> {
    std::optional<platform::framework::AppHandle> app = app_of();
    auto table = app ? app->try_state<ConversationServices>() : nullptr;
    if (!table || !table->options().memory_recall) return std::nullopt;
    return table->options().memory_recall(*app);
  };
  services.capture_context = [app_of]() -> std::optional<std::uint64_t> {
    std::optional<platform::framework::AppHandle> app = app_of();
    return app ? analytics::capture_context_from_app(*app) : std::nullopt;
  };
  services.report_unattended = [app_of](std::uint64_t started_epoch, std::string kind, bool sign_in_required) {
    // Refused when consent changed since the turn began.
    if (std::optional<platform::framework::AppHandle> app = app_of()) {
      analytics::report_unattended_result(*app, started_epoch, kind, sign_in_required);
    }
  };
  services.clock = service->clock;
  return services;
}

}  // namespace tavrin::channels
