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

// A cycle's listing. An empty one ends the run, whose last step asks at once whether anything is left
// unfinished, so the same job asks it.
struct DueListing {
  std::vector<ChannelDeliveryRecord> rows;
  std::optional<bool> unfinished;
};

Result<DueListing> list_due(Connection& c, const std::string& conversation_id, std::int64_t now) {
  DueListing listing;
  TAVRIN_ASSIGN_OR_RETURN(listing.rows, list_due_channel_deliveries(c, conversation_id, now, 1));
  if (listing.rows.empty()) {
    TAVRIN_ASSIGN_OR_RETURN(listing.unfinished, has_unfinished_channel_deliveries(c, conversation_id));
  }
  return listing;
}

Task<Status> pump(std::shared_ptr<ConversationService> service, database::app::ChannelConversationRecord conversation,
                  std::shared_ptr<AdapterRegistration> registration) {
  const auto& db = service->database;
  const std::string id = conversation.id;
  if (stopping(*service, *registration)) co_return Status{};
  const std::uint64_t noted = change_count(*service, id);

  // One job, two transactions: the marking's failure ends the run before the listing. With no uncertain
  // send listed, nothing but the first cycle's stopping check comes before that cycle's listing, so the
  // same job lists the due deliveries too; its answer (an error included) counts only if the run gets there.
  const std::int64_t marked_at = service->now_millis();
  const std::int64_t first_listed_at = service->now_millis();
  struct Opening {
    std::vector<ChannelDeliveryRecord> unknown;
    std::optional<Result<DueListing>> first_due;
  };
  auto opening_work = [id, marked_at, first_listed_at](Connection& c) -> Result<Opening> {
    TAVRIN_RETURN_IF_ERROR(mark_conversation_sends_interrupted(c, id, marked_at));
    Opening opening;
    TAVRIN_ASSIGN_OR_RETURN(opening.unknown, list_unknown_channel_deliveries(c, id));
    if (opening.unknown.empty()) opening.first_due = list_due(c, id, first_listed_at);
    return opening;
  };
  auto opening = co_await db.call(std::move(opening_work));
  if (!opening) co_return std::unexpected(std::move(opening).error());
  for (auto& row : opening->unknown) {
    if (!begin_confirmation(*service, row.id)) continue;
    Status settled = co_await settle_delivery_attempt(service, registration, std::move(row));
    if (!settled) co_return settled;
  }

  // The listing that opens a cycle, when the job before it (the run's opening, or the previous cycle's
  // outcome) ran it already.
  std::optional<Result<DueListing>> listed_ahead = std::move(opening->first_due);
  std::optional<bool> unfinished;
  for (int cycle = 0; cycle < kPumpCyclesPerRun; ++cycle) {
    if (stopping(*service, *registration)) break;
    Result<DueListing> due = DueListing{};
    if (listed_ahead) {
      due = std::move(*listed_ahead);
      listed_ahead.reset();
    } else {
      const std::int64_t listed_at = service->now_millis();
      auto due_work = [id, listed_at](Connection& c) { return list_due(c, id, listed_at); };
      due = co_await db.call(std::move(due_work));
    }
    if (!due) co_return std::unexpected(std::move(due).error());
    if (due->rows.empty()) {
      unfinished = due->unfinished;
      break;
    }
    ChannelDeliveryRecord candidate = std::move(due->rows.front());

    if (auto refusal = co_await check_conversation_authorization(service, conversation, registration)) {
      co_return fail(std::move(*refusal));
    }
    if (stopping(*service, *registration)) break;

    std::optional<std::string> wire_id;
    if (!candidate.wire_id) {
      wire_id = registration->transport->next_wire_id();
      if (wire_id && wire_id->empty()) co_return fail("wire id must not be empty");
    }

    // The wire id's store and the claim follow one another with nothing between them here, so they go to
    // the database thread as one job: still two transactions, the first's failure ending the run before
    // the second. The stored row is not used: the claim reads the delivery again.
    const std::int64_t claimed_at = service->now_millis();
    auto claim_work = [delivery = candidate.id, wire = std::move(wire_id), launch = service->launch_id,
                       claimed_at](Connection& c) -> Result<std::optional<ChannelDeliveryRecord>> {
      if (wire) TAVRIN_RETURN_IF_ERROR(assign_delivery_wire_id(c, delivery, *wire));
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
    // Without a settlement the next cycle lists the due deliveries straight after this outcome, so the
    // same job lists them too, after the outcome's commit; the listing's answer (an error included)
    // counts only if the run goes on to that cycle.
    const bool list_next = !uncertain && cycle + 1 < kPumpCyclesPerRun;
    const std::int64_t listed_at = service->now_millis();
    struct Recorded {
      std::optional<std::int64_t> revision;
      std::optional<Result<DueListing>> next_due;
    };
    auto recorded_work = [delivery = claimed.id, outcome, attempts = claimed.attempts, sent_at, uncertain,
                          list_next, id, listed_at](Connection& c) -> Result<Recorded> {
      if (uncertain) {
        TAVRIN_RETURN_IF_ERROR(record_delivery_outcome(c, delivery, outcome, attempts, sent_at));
        return Recorded{};
      }
      TAVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> revision,
                              record_delivery_outcome_and_revision(c, delivery, outcome, attempts, sent_at));
      Recorded recorded{.revision = revision, .next_due = std::nullopt};
      if (list_next) recorded.next_due = list_due(c, id, listed_at);
      return recorded;
    };
    auto recorded = co_await db.call(std::move(recorded_work));
    if (!recorded) co_return std::unexpected(std::move(recorded).error());

    if (uncertain) {
      Status settled = co_await settle_delivery_attempt(service, registration, std::move(claimed));
      if (!settled) co_return settled;
      co_await emit_conversation_changed(service, id);
    } else {
      emit_conversation_changed_at(*service, id, recorded->revision);
      listed_ahead = std::move(recorded->next_due);
    }
  }

  if (!unfinished) {
    auto unfinished_work = [id](Connection& c) { return has_unfinished_channel_deliveries(c, id); };
    auto asked = co_await db.call(std::move(unfinished_work));
    if (!asked) co_return std::unexpected(std::move(asked).error());
    unfinished = *asked;
  }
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
