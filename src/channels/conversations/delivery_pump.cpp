#include "channels/conversations/delivery_pump.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "channels/conversations/events.hpp"
#include "channels/conversations/registration.hpp"
#include "channels/conversations/service.hpp"
#include "channels/conversations/settlement.hpp"
#include "channels/conversations/transport.hpp"
#include "channels/conversations/worker_loop.hpp"
#include "channels/store/deliveries.hpp"
#include "database/app/db.hpp"

namespace tavrin::channels {
namespace {

using database::Connection;

bool stopping(const ConversationService& service, const AdapterRegistration& registration) {
  return registration.cancellation.cancelled() || service.shutdown.cancelled();
}

// Step 5's spacing rule for one uncertain delivery: false when its last confirmation began too recently;
// otherwise notes that one begins now. Old entries go first.
bool begin_confirmation(ConversationService& service, const std::string& delivery_id) {
  const auto now = service.clock->monotonic_now();
  return service.confirmation_attempts.with([&](auto& attempts) {
    std::erase_if(attempts, [&](const auto& entry) { return now - entry.second >= kConfirmationForgetAfter; });
    if (auto found = attempts.find(delivery_id); found != attempts.end()) {
      // Spaced by whole seconds: one begun 59.9 seconds ago still waits.
      if (std::chrono::duration_cast<std::chrono::seconds>(now - found->second) < kConfirmationSpacing) return false;
    }
    attempts[delivery_id] = now;
    return true;
  });
}

std::uint64_t change_count(const ConversationService& service, const std::string& conversation_id) {
  return service.change_counters.with([&](const auto& counters) {
    auto found = counters.find(conversation_id);
    return found == counters.end() ? std::uint64_t{0} : found->second.count;
  });
}

void mark_caught_up(ConversationService& service, const std::string& conversation_id, std::uint64_t noted) {
  service.change_counters.with([&](auto& counters) {
    auto& entry = counters[conversation_id];
    if (entry.count == noted) entry.caught_up = true;
  });
}

Task<Status> pump(std::shared_ptr<ConversationService> service, database::app::ChannelConversationRecord conversation,
                  std::shared_ptr<AdapterRegistration> registration) {
  const auto& db = service->database;
  const std::string id = conversation.id;
  if (stopping(*service, *registration)) co_return Status{};
  const std::uint64_t noted = change_count(*service, id);

  {
    const std::int64_t now = service->now_millis();
    auto marked_work = [id, now](Connection& c) { return mark_conversation_sends_interrupted(c, id, now); };
    auto marked = co_await db.call(std::move(marked_work));
    if (!marked) co_return std::unexpected(std::move(marked).error());
  }

  auto unknown_work = [id](Connection& c) { return list_unknown_channel_deliveries(c, id); };
  auto unknown = co_await db.call(std::move(unknown_work));
  if (!unknown) co_return std::unexpected(std::move(unknown).error());
  for (auto& row : *unknown) {
    if (!begin_confirmation(*service, row.id)) continue;
    Status settled = co_await settle_delivery_attempt(service, registration, std::move(row));
    if (!settled) co_return settled;
  }

  for (int cycle = 0; cycle < kPumpCyclesPerRun; ++cycle) {
    if (stopping(*service, *registration)) break;
    const std::int64_t listed_at = service->now_millis();
    auto due_work = [id, listed_at](Connection& c) { return list_due_channel_deliveries(c, id, listed_at, 1); };
    auto due = co_await db.call(std::move(due_work));
    if (!due) co_return std::unexpected(std::move(due).error());
    if (due->empty()) break;
    ChannelDeliveryRecord candidate = std::move(due->front());

    if (auto refusal = co_await check_conversation_authorization(service, conversation, registration)) {
      co_return fail(std::move(*refusal));
    }
    if (stopping(*service, *registration)) break;

    if (!candidate.wire_id) {
      if (std::optional<std::string> wire_id = registration->transport->next_wire_id()) {
        if (wire_id->empty()) co_return fail("wire id must not be empty");
        // The stored row is not used: the claim reads the delivery again.
        auto assign_work = [delivery = candidate.id, wire = std::move(*wire_id)](Connection& c) {
          return assign_delivery_wire_id(c, delivery, wire);
        };
        auto assigned = co_await db.call(std::move(assign_work));
        if (!assigned) co_return std::unexpected(std::move(assigned).error());
      }
    }

    const std::int64_t claimed_at = service->now_millis();
    auto claim_work = [delivery = candidate.id, launch = service->launch_id, claimed_at](Connection& c) {
      return claim_channel_delivery(c, delivery, launch, claimed_at);
    };
    auto claim = co_await db.call(std::move(claim_work));
    if (!claim) co_return std::unexpected(std::move(claim).error());
    if (!*claim) continue;
    ChannelDeliveryRecord claimed = std::move(**claim);

    if (stopping(*service, *registration)) {
      // Claimed but not sent: due again at once, the attempt still counted.
      const std::int64_t now = service->now_millis();
      DeliveryOutcome outcome{.status = "retrying", .retry_at = now};
      auto recorded_work = [delivery = claimed.id, outcome, attempts = claimed.attempts, now](Connection& c) {
        return record_delivery_outcome(c, delivery, outcome, attempts, now);
      };
      auto recorded = co_await db.call(std::move(recorded_work));
      if (!recorded) co_return std::unexpected(std::move(recorded).error());
      break;
    }

    OutboundChannelMessage message = delivery_send_request(claimed);
    ChannelSendResult result = co_await registration->transport->send(std::move(message));
    const bool uncertain = std::holds_alternative<SendUnknown>(result);
    const std::int64_t sent_at = service->now_millis();
    DeliveryOutcome outcome = plan_delivery_outcome(claimed, result, sent_at);
    // The change event's revision is read inside the outcome's own transaction, so the change costs no
    // read of its own. A settlement that follows changes the conversation again, so the event then waits
    // for it and reads afresh.
    auto recorded_work = [delivery = claimed.id, outcome, attempts = claimed.attempts, sent_at,
                          uncertain](Connection& c) -> Result<std::optional<std::int64_t>> {
      if (uncertain) {
        TAVRIN_RETURN_IF_ERROR(record_delivery_outcome(c, delivery, outcome, attempts, sent_at));
        return std::optional<std::int64_t>();
      }
      return record_delivery_outcome_and_revision(c, delivery, outcome, attempts, sent_at);
    };
    auto recorded = co_await db.call(std::move(recorded_work));
    if (!recorded) co_return std::unexpected(std::move(recorded).error());

    if (uncertain) {
      Status settled = co_await settle_delivery_attempt(service, registration, std::move(claimed));
      if (!settled) co_return settled;
      co_await emit_conversation_changed(service, id);
    } else {
      emit_conversation_changed_at(*service, id, *recorded);
    }
  }

  auto unfinished_work = [id](Connection& c) { return has_unfinished_channel_deliveries(c, id); };
  auto unfinished = co_await db.call(std::move(unfinished_work));
  if (!unfinished) co_return std::unexpected(std::move(unfinished).error());
  if (!*unfinished) mark_caught_up(*service, id, noted);
  co_return Status{};
}

}  // namespace

Task<Status> pump_conversation_deliveries(std::shared_ptr<ConversationService> service,
                                          database::app::ChannelConversationRecord conversation,
                                          std::shared_ptr<AdapterRegistration> registration) {
  // Closing or replacing the registration takes the exclusive side and so waits for this run.
  auto gate = co_await registration->delivery_gate->lock_shared();
  co_return co_await pump(std::move(service), std::move(conversation), std::move(registration));
}

}  // namespace tavrin::channels
