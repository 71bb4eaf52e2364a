#include "channels/conversations/admission.hpp"

#include "channels/conversations/events.hpp"
#include "channels/store/deliveries.hpp"
#include "core/text.hpp"
#include "database/app/codex_threads.hpp"
#include "database/connection.hpp"

namespace tavrin::channels {

namespace {

bool has_media(const RemoteMessage& message) {
  return !message.attachments.empty() || message.discovery_pending.has_value() || message.media_group.has_value();
}

bool usable_id(std::string_view id) { return !id.empty() && id.size() <= kInboundIdLimit; }

}  // namespace

Task<Result<AdmissionOutcome>> admit_inbound_message(platform::framework::AppHandle app, AdapterHandlePtr handle,
                                                     RemoteMessage message) {
  const std::shared_ptr<AdapterRegistration> registration = handle->registration();
  if (registration->cancellation.cancelled()) co_return std::unexpected(Error(std::string(kConnectionNoLongerActive)));
  InboundCheck check = co_await registration->transport->check_inbound(message);
  if (registration->cancellation.cancelled()) co_return std::unexpected(Error(std::string(kConnectionChanged)));
  if (std::holds_alternative<InboundRefused>(check)) co_return AdmissionOutcome::Ignored;
  if (auto* unavailable = std::get_if<InboundUnavailable>(&check)) co_return std::unexpected(Error(unavailable->message));

  if (!usable_id(message.source_message_id) || !usable_id(message.conversation_key)) co_return AdmissionOutcome::Ignored;
  if (trim_unicode_space(message.text).empty() && !has_media(message) && !message.refusal) {
    co_return AdmissionOutcome::Ignored;
  }

  TAVRIN_CO_ASSIGN_OR_RETURN(SharedConversationService service, co_await conversation_service(std::move(app)));
  if (has_media(message)) {
    if (auto problem = service->attachment_storage_problem.copy()) message.refusal = std::move(problem);
  }

  const ChannelIdentity& identity = registration->identity;
  auto echo_check = [platform = identity.platform, account = identity.account_id, chat = message.conversation_key,
                     id = message.source_message_id](database::Connection& c) {
    return is_own_delivery_echo(c, platform, account, chat, id);
  };
  TAVRIN_CO_ASSIGN_OR_RETURN(bool echo, co_await service->database.call(std::move(echo_check)));
  if (echo) co_return AdmissionOutcome::Ignored;

  const MessageLimit limit = registration->transport->message_limit();
  InboundAdmission request{
      .conversation = {.platform = identity.platform,
                       .account_id = identity.account_id,
                       .external_id = message.conversation_key,
                       .display_name = message.display_name,
                       .verified_aliases = message.verified_aliases,
                       .thread_id = message.legacy_thread_id,
                       .is_self_chat = message.is_self_chat,
                       .context_reset = false},
      .message = {},
      .message_limit = limit.limit,
      .length_unit = limit.unit,
      .now = service->now_millis()};
  if (message.legacy_thread_id) {
    TAVRIN_CO_ASSIGN_OR_RETURN(request.seeded_native_thread_id,
                               co_await database::app::lookup_codex_thread_id(service->database, *message.legacy_thread_id));
  }
  request.message = std::move(message);

  auto admit = [request = std::move(request)](database::Connection& c) { return record_inbound_admission(c, request); };
  TAVRIN_CO_ASSIGN_OR_RETURN(AdmissionResult admitted, co_await service->database.call(std::move(admit)));
  if (admitted.conversation_id) co_await emit_conversation_changed(service, *admitted.conversation_id);
  service->wake.set();
  co_return admitted.outcome;
}

}  // namespace tavrin::channels
