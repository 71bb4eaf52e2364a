#include "channels/conversations/commands.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "channels/conversations/events.hpp"
#include "channels/conversations/media.hpp"
#include "channels/conversations/registration.hpp"
#include "channels/conversations/service.hpp"
#include "channels/conversations/transport.hpp"
#include "channels/conversations/worker_loop.hpp"
#include "channels/store/snapshot.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "database/app/chat.hpp"
#include "database/app/db.hpp"

namespace tavrin::channels {
namespace {

using database::app::ChannelConversationRecord;
using nlohmann::ordered_json;

constexpr std::uint64_t kDefaultPageSize = 50;

Task<Result<ordered_json>> delivery_reply(const ConversationService& service, std::string delivery_id) {
  Task<Result<ChannelDeliveryRecord>> reading = get_channel_delivery(service.database, std::move(delivery_id));
  TAVRIN_CO_ASSIGN_OR_RETURN(ChannelDeliveryRecord delivery, co_await std::move(reading));
  co_return channel_delivery_json(delivery);
}

Task<void> announce(SharedConversationService service, std::string conversation_id) {
  Task<void> announcing = emit_conversation_changed(std::move(service), std::move(conversation_id));
  co_await std::move(announcing);
}

// The conversation's live registration once its chat is authorized; `changed` when the registration
// closed while the check ran.
Task<Result<std::shared_ptr<AdapterRegistration>>> authorized_registration(SharedConversationService service,
                                                                           ChannelConversationRecord conversation,
                                                                           std::string_view not_connected,
                                                                           std::string_view changed) {
  std::shared_ptr<AdapterRegistration> registration = find_live_registration(*service, conversation);
  if (!registration) co_return fail(std::string(not_connected));
  Task<std::optional<std::string>> checking = check_conversation_authorization(service, conversation, registration);
  std::optional<std::string> refusal = co_await std::move(checking);
  if (refusal) co_return fail(std::move(*refusal));
  if (registration->cancellation.cancelled()) co_return fail(std::string(changed));
  co_return registration;
}

// Any textual form of a UUID: hyphenated, 32 bare digits, braced, or behind "urn:uuid:".
bool parses_as_uuid(std::string_view text) {
  if (text.size() == 32) return is_hex_id(text, 32);
  if (text.size() == 38) return text.front() == '{' && text.back() == '}' && is_uuid(text.substr(1, 36));
  if (text.size() == 45) return text.starts_with("urn:uuid:") && is_uuid(text.substr(9));
  return is_uuid(text);
}

}  // namespace

// ---- Helpers ----------------------------------------------------------------------------------------

ordered_json attachment_storage_report_json(const AttachmentStorageReport& report) {
  ordered_json out = ordered_json::object();
  out["usedBytes"] = report.used_bytes;
  out["limitBytes"] = report.limit_bytes;
  out["conversationBytes"] = report.conversation_bytes ? ordered_json(*report.conversation_bytes) : ordered_json(nullptr);
  out["cleanupRequired"] = report.cleanup_required;
  if (report.incomplete) out["incomplete"] = *report.incomplete;
  return out;
}

Status validate_desktop_message(std::string_view text) {
  if (trim_unicode_space(text).empty()) return fail("Enter a message first.");
  if (text.size() > kDesktopMessageByteLimit) {
    return fail("The prompt exceeds the 8 KB text limit. Shorten it and try again.");
  }
  return {};
}

Result<std::vector<DeliveryIntent>> desktop_delivery_intents(const AdapterRegistration& registration,
                                                             std::string_view text, bool prefix) {
  ChannelTransport& transport = *registration.transport;
  const MessageLimit limit = transport.message_limit();
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> chunks,
                          split_channel_message(text, prefix, limit.limit, limit.unit));
  std::vector<DeliveryIntent> intents;
  intents.reserve(chunks.size());
  for (auto& chunk : chunks) intents.push_back(DeliveryIntent{std::move(chunk), transport.next_wire_id()});
  return intents;
}

Status check_desktop_submission(const DesktopSubmission& submission) {
  TAVRIN_RETURN_IF_ERROR(validate_desktop_message(submission.text));
  if (!parses_as_uuid(submission.request_id)) return fail("The submission ID is invalid");
  return {};
}

ChannelTurnSubmission empty_channel_turn_submission() { return ChannelTurnSubmission{}; }

void resolve_turn_attachment_paths(std::string_view thread_id, database::app::ChannelTurnRecord& turn) {
  for (auto& attachment : turn.attachments) {
    if (attachment.status != "ready" || turn.status == "cancelled") {
      attachment.path.reset();
      attachment.preview_path.reset();
      continue;
    }
    auto or_null = [](const std::optional<std::string>& value) {
      return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    nlohmann::json message = {
        {"parts",
         nlohmann::json::array({{{"type", "data-channel-attachment"},
                                 {"data",
                                  {{"status", "ready"},
                                   {"path", or_null(attachment.path)},
                                   {"previewPath", or_null(attachment.preview_path)}}}}})}};
    attachment.path.reset();
    attachment.preview_path.reset();
    localize_attachment_paths(thread_id, message);
    const nlohmann::json& parts = message["parts"];
    if (!parts.is_array() || parts.empty() || !parts[0].is_object()) continue;
    const auto data = parts[0].find("data");
    if (data == parts[0].end() || !data->is_object()) continue;
    auto text_member = [&](const char* key) -> std::optional<std::string> {
      const auto it = data->find(key);
      if (it == data->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    attachment.path = text_member("path");
    attachment.preview_path = text_member("previewPath");
    if (text_member("status") == std::optional<std::string>("failed")) {
      attachment.status = "failed";
      attachment.error = text_member("error");
    }
  }
}

Task<Result<ChannelDeliveryRecord>> prepare_delivery_action(SharedConversationService service,
                                                            std::string delivery_id) {
  Task<Result<ChannelDeliveryRecord>> reading = get_channel_delivery(service->database, std::move(delivery_id));
  TAVRIN_CO_ASSIGN_OR_RETURN(ChannelDeliveryRecord delivery, co_await std::move(reading));
  Task<Result<ChannelConversationRecord>> loading =
      database::app::get_channel_conversation(service->database, delivery.conversation_id);
  TAVRIN_CO_ASSIGN_OR_RETURN(ChannelConversationRecord conversation, co_await std::move(loading));
  Task<Result<std::shared_ptr<AdapterRegistration>>> checking = authorized_registration(
      service, std::move(conversation), "Reconnect this channel first.",
      "The channel connection changed. Reconnect before retrying.");
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(checking));
  co_return delivery;
}

Task<Status> retry_pending_storage_cleanup(SharedConversationService service) {
  if (!service->attachment_storage_problem.copy()) co_return Status{};
  Task<Status> cleaning = cleanup_attachment_storage(service->database);
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(cleaning));
  service->attachment_storage_problem.with([](std::optional<std::string>& problem) { problem.reset(); });
  service->wake.set();
  co_return Status{};
}

Task<Result<AttachmentStorageReport>> attachment_storage_report(std::optional<std::string> incomplete,
                                                                SharedConversationService service,
                                                                std::optional<std::string> conversation_id) {
  Task<Result<AttachmentStorageUsage>> reading = service->database.call(
      [conversation_id](Connection& c) { return attachment_storage_totals(c, conversation_id); });
  TAVRIN_CO_ASSIGN_OR_RETURN(AttachmentStorageUsage usage, co_await std::move(reading));
  AttachmentStorageReport report;
  report.used_bytes = usage.total;
  if (conversation_id) report.conversation_bytes = usage.conversation;
  report.cleanup_required = service->attachment_storage_problem.copy().has_value();
  report.incomplete = std::move(incomplete);
  co_return report;
}

// ---- Commands ---------------------------------------------------------------------------------------

Task<Result<ordered_json>> channel_list_conversations(SharedConversationService service) {
  Task<Result<std::vector<ChannelConversationRecord>>> listing =
      database::app::list_channel_conversations(service->database, std::nullopt);
  TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<ChannelConversationRecord> records, co_await std::move(listing));
  ordered_json out = ordered_json::array();
  for (const auto& record : records) {
    out.push_back(conversation_summary_json(record, conversation_connection(*service, record)));
  }
  co_return out;
}

Task<Result<ordered_json>> channel_load_conversation(SharedConversationService service,
                                                     ConversationPageRequest request) {
  const auto limit = static_cast<std::int64_t>(std::clamp<std::uint64_t>(request.limit.value_or(kDefaultPageSize), 1, 100));
  Task<Result<ChannelConversationSnapshot>> reading =
      service->database.call([id = request.conversation_id, before = request.before_seq, limit](Connection& c) {
        return load_conversation_snapshot(c, id, before, limit);
      });
  TAVRIN_CO_ASSIGN_OR_RETURN(ChannelConversationSnapshot page, co_await std::move(reading));
  const std::string& thread_id = page.conversation.thread_id;
  for (auto& entry : page.messages) localize_attachment_paths(thread_id, entry.second);
  for (auto& turn : page.turns) resolve_turn_attachment_paths(thread_id, turn);
  const ConversationConnection connection = conversation_connection(*service, page.conversation);
  std::optional<ChannelTurnDraft> draft = service->turn_drafts.with(
      [&](const auto& drafts) -> std::optional<ChannelTurnDraft> {
        const auto it = drafts.find(page.conversation.id);
        if (it == drafts.end()) return std::nullopt;
        return it->second;
      });
  co_return conversation_view_json(page, connection, draft);
}

Task<Result<ordered_json>> submit_channel_message(SharedConversationService service,
                                                  DesktopSubmission submission) {
  TAVRIN_CO_RETURN_IF_ERROR(check_desktop_submission(submission));
  Task<Result<ChannelConversationRecord>> loading =
      database::app::get_channel_conversation(service->database, submission.conversation_id);
  TAVRIN_CO_ASSIGN_OR_RETURN(ChannelConversationRecord conversation, co_await std::move(loading));
  Task<Result<std::shared_ptr<AdapterRegistration>>> checking = authorized_registration(
      service, conversation, "Reconnect this channel before sending.",
      "The channel connection changed. Try again after reconnecting.");
  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<AdapterRegistration> registration, co_await std::move(checking));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<DeliveryIntent> intents,
                             desktop_delivery_intents(*registration, submission.text, false));

  ChannelTurnSubmission accepted = empty_channel_turn_submission();
  accepted.conversation_id = conversation.id;
  accepted.origin = "desktop";
  accepted.submission_key = submission.request_id;
  accepted.text = submission.text;
  accepted.delivery_intents = std::move(intents);
  accepted.acknowledge_mirroring = submission.acknowledge_mirroring;
  accepted.accepted_at = service->now_millis();
  Task<Result<EnqueuedChannelTurn>> accepting =
      service->database.call([accepted = std::move(accepted)](Connection& c) { return enqueue_channel_turn(c, accepted); });
  TAVRIN_CO_ASSIGN_OR_RETURN(EnqueuedChannelTurn enqueued, co_await std::move(accepting));

  co_await announce(service, conversation.id);
  service->wake.set();
  co_return enqueued_turn_json(enqueued);
}

Task<Status> cancel_channel_turn(SharedConversationService service, std::string turn_id) {
  const std::int64_t now = service->now_millis();
  Task<Result<bool>> cancelling =
      service->database.call([turn_id, now](Connection& c) { return cancel_queued_channel_turn(c, turn_id, now); });
  TAVRIN_CO_ASSIGN_OR_RETURN(const bool cancelled, co_await std::move(cancelling));
  Task<Result<ChannelTurnRecord>> reloading =
      service->database.call([turn_id](Connection& c) { return get_channel_turn(c, turn_id); });
  TAVRIN_CO_ASSIGN_OR_RETURN(ChannelTurnRecord turn, co_await std::move(reloading));

  if (cancelled) {
    std::vector<std::string> media_keys{"discovery:" + turn.id};
    for (const auto& attachment : turn.attachments) media_keys.push_back(attachment.id);
    service->preparation_cancellations.with([&](const auto& running) {
      for (const auto& key : media_keys) {
        if (const auto it = running.find(key); it != running.end()) it->second.cancel();
      }
    });
    Task<Result<std::vector<ClearedAttachment>>> clearing = service->database.call(
        [id = turn.conversation_id](Connection& c) { return clear_conversation_attachments(c, id, true); });
    TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<ClearedAttachment> cleared, co_await std::move(clearing));
    Task<Status> removing = remove_cleared_attachment_files(service->database, std::move(cleared));
    TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(removing));
    service->wake.set();
  } else if (turn.status == "running") {
    // The executor marks a turn running a moment before it registers its stop handle; a turn of an
    // earlier launch never gets one.
    const MonotonicTime deadline = service->clock->monotonic_now() + service->timings.turn_handle_wait;
    for (;;) {
      const bool signalled = service->turn_cancellations.with([&](const auto& running) {
        const auto it = running.find(turn.id);
        if (it == running.end()) return false;
        it->second.cancel();
        return true;
      });
      if (signalled) break;
      Task<Result<ChannelTurnRecord>> again =
          service->database.call([turn_id](Connection& c) { return get_channel_turn(c, turn_id); });
      TAVRIN_CO_ASSIGN_OR_RETURN(turn, co_await std::move(again));
      if (turn.status != "running") break;
      if (turn.launch_id != service->launch_id || service->clock->monotonic_now() >= deadline) {
        co_return fail("This interrupted turn is awaiting runtime cleanup; it cannot be replayed or released manually.");
      }
      co_await sleep_for(service->timings.turn_handle_poll);
    }
  }
  co_await announce(service, turn.conversation_id);
  co_return Status{};
}

Task<Result<ordered_json>> retry_channel_delivery(SharedConversationService service,
                                                  std::string delivery_id) {
  Task<Result<ChannelDeliveryRecord>> preparing = prepare_delivery_action(service, delivery_id);
  TAVRIN_CO_ASSIGN_OR_RETURN(ChannelDeliveryRecord delivery, co_await std::move(preparing));
  Task<Result<bool>> requeueing = requeue_channel_delivery(service->database, delivery_id, service->now_millis(), false);
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(requeueing));
  co_await announce(service, delivery.conversation_id);
  service->wake.set();
  Task<Result<ordered_json>> replying = delivery_reply(*service, std::move(delivery_id));
  co_return co_await std::move(replying);
}

Task<Result<ordered_json>> resolve_channel_delivery(SharedConversationService service,
                                                    std::string delivery_id, std::string resolution) {
  Task<Result<ChannelDeliveryRecord>> reading = get_channel_delivery(service->database, delivery_id);
  TAVRIN_CO_ASSIGN_OR_RETURN(ChannelDeliveryRecord delivery, co_await std::move(reading));
  if (resolution == "resend") {
    Task<Result<ChannelDeliveryRecord>> preparing = prepare_delivery_action(service, delivery_id);
    TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(preparing));
    Task<Result<bool>> requeueing = requeue_channel_delivery(service->database, delivery_id, service->now_millis(), true);
    TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(requeueing));
  } else if (resolution == "confirmed" || resolution == "skip") {
    const std::string status = resolution == "skip" ? "skipped" : "confirmed";
    Task<Result<bool>> resolving = service->database.call([delivery_id, status, now = service->now_millis()](Connection& c) {
      return record_user_delivery_resolution(c, delivery_id, status, now);
    });
    TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(resolving));
  } else {
    co_return fail("Unknown delivery resolution");
  }
  co_await announce(service, delivery.conversation_id);
  service->wake.set();
  Task<Result<ordered_json>> replying = delivery_reply(*service, std::move(delivery_id));
  co_return co_await std::move(replying);
}

Task<Result<ordered_json>> clear_channel_attachments(SharedConversationService service,
                                                     std::string conversation_id) {
  Task<Result<ChannelConversationRecord>> loading =
      database::app::get_channel_conversation(service->database, conversation_id);
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(loading));
  Task<Result<std::vector<ClearedAttachment>>> clearing = service->database.call(
      [conversation_id](Connection& c) { return clear_conversation_attachments(c, conversation_id, false); });
  TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<ClearedAttachment> cleared, co_await std::move(clearing));
  Task<Status> removing = remove_cleared_attachment_files(service->database, std::move(cleared));
  Status removed = co_await std::move(removing);
  co_await announce(service, conversation_id);
  Task<Status> retrying = retry_pending_storage_cleanup(service);
  ignore_error(co_await std::move(retrying), "the problem stays set and the report says cleanup is required");
  std::optional<std::string> incomplete;
  if (!removed) incomplete = removed.error().what();
  Task<Result<AttachmentStorageReport>> reporting =
      attachment_storage_report(std::move(incomplete), service, std::move(conversation_id));
  TAVRIN_CO_ASSIGN_OR_RETURN(AttachmentStorageReport report, co_await std::move(reporting));
  co_return attachment_storage_report_json(report);
}

Task<Status> retry_channel_attachment_cleanup(SharedConversationService service) {
  Task<Status> retrying = retry_pending_storage_cleanup(std::move(service));
  co_return co_await std::move(retrying);
}

Task<Status> channel_mark_read(SharedConversationService service, std::string conversation_id,
                               std::int64_t revision) {
  Task<Result<ChannelConversationRecord>> loading =
      database::app::get_channel_conversation(service->database, conversation_id);
  TAVRIN_CO_ASSIGN_OR_RETURN(ChannelConversationRecord conversation, co_await std::move(loading));
  Task<Status> marking = database::app::mark_thread_read(service->database, conversation.thread_id, revision);
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(marking));
  co_await announce(service, conversation_id);
  co_return Status{};
}

Task<Result<ordered_json>> channel_attachment_storage(SharedConversationService service,
                                                      std::string conversation_id) {
  Task<Result<AttachmentStorageReport>> reporting =
      attachment_storage_report(std::nullopt, std::move(service), std::move(conversation_id));
  TAVRIN_CO_ASSIGN_OR_RETURN(AttachmentStorageReport report, co_await std::move(reporting));
  co_return attachment_storage_report_json(report);
}

}  // namespace tavrin::channels
