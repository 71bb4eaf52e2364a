#include "channels/conversations/settlement.hpp"

#include <string>
#include <variant>

#include "channels/conversations/events.hpp"
#include "channels/conversations/registration.hpp"
#include "channels/conversations/service.hpp"
#include "channels/conversations/transport.hpp"
#include "channels/conversations/worker_loop.hpp"
#include "database/app/db.hpp"

namespace tavrin::channels {

using database::Connection;

Task<Status> settle_delivery_attempt(std::shared_ptr<ConversationService> service,
                                     std::shared_ptr<AdapterRegistration> registration,
                                     ChannelDeliveryRecord delivery) {
  if (registration->cancellation.cancelled()) co_return Status{};
  const auto began = service->clock->monotonic_now();
  service->confirmation_attempts.with([&](auto& attempts) { attempts[delivery.id] = began; });

  auto conversation = co_await database::app::get_channel_conversation(service->database, delivery.conversation_id);
  if (!conversation) co_return std::unexpected(std::move(conversation).error());
  if (auto refusal = co_await check_conversation_authorization(service, *conversation, registration)) {
    co_return fail(std::move(*refusal));
  }
  if (registration->cancellation.cancelled() || service->shutdown.cancelled()) co_return Status{};

  DeliveryConfirmationQuery query{.last_dispatched_at = delivery.dispatched_at,
                                  .message = delivery_send_request(delivery),
                                  .provider_id = delivery.provider_id};
  DeliveryConfirmation answer = co_await registration->transport->confirm_delivery(std::move(query));

  const std::int64_t now = service->now_millis();
  DeliveryOutcome outcome;
  if (const auto* confirmed = std::get_if<DeliveryConfirmed>(&answer)) {
    outcome = {.status = "acknowledged", .provider_id = confirmed->provider_id, .evidence = confirmed->evidence};
  } else if (std::holds_alternative<DeliveryNotSent>(answer)) {
    outcome = plan_delivery_outcome(
        delivery, SendRejected{.retryable = true, .error = std::string(kProviderNotSentText), .retry_after = std::nullopt}, now);
  } else {
    // Undetermined: the entry stays, so the next look-up waits out the spacing.
    co_return Status{};
  }

  auto record = [id = delivery.id, outcome, attempts = delivery.attempts, now](Connection& c) {
    return record_delivery_outcome(c, id, outcome, attempts, now);
  };
  auto recorded = co_await service->database.call(std::move(record));
  if (!recorded) co_return std::unexpected(std::move(recorded).error());
  service->confirmation_attempts.with([&](auto& attempts) { attempts.erase(delivery.id); });
  co_await emit_conversation_changed(service, delivery.conversation_id);
  co_return Status{};
}

}  // namespace tavrin::channels
