#include "channels/store/deliveries.hpp"

#include <algorithm>
#include <limits>

#include "core/ids.hpp"
#include "database/app/bound_statement.hpp"
#include "database/app/db.hpp"
#include "database/record_fields.hpp"
#include "database/row_reader.hpp"

namespace tavrin::channels {
namespace {

using database::app::exec_bound;
using database::app::prepare_bound;
using database::app::run_bound;

// The row and the interface's form alike.
constexpr auto kDeliveryFields = TAVRIN_RECORD_FIELDS(id, conversation_id, turn_id, message_id, kind, chunk_index,
                                                      platform, account_id, external_id, payload, wire_id, provider_id,
                                                      status, attempts, created_at, dispatched_at, first_dispatched_at,
                                                      dispatch_launch_id, updated_at, retry_at, evidence, error);

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

// The same for a delivery on every attempt, so retries of different deliveries spread out.
std::int64_t jitter_ms(std::string_view id) {
  std::uint64_t sum = 0;
  for (unsigned char c : id) sum += c;
  return static_cast<std::int64_t>(sum % 250);
}

Result<ChannelDeliveryRecord> read_delivery(Connection& conn, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, "SELECT * FROM channel_deliveries WHERE id=?1", id));
  TAVRIN_ASSIGN_OR_RETURN(auto row, database::first_row<ChannelDeliveryRecord>(stmt, map_channel_delivery));
  if (!row) return fail("Query returned no rows");
  return std::move(*row);
}

}  // namespace

nlohmann::ordered_json channel_delivery_json(const ChannelDeliveryRecord& record) {
  return database::record_json(record, kDeliveryFields);
}

Result<ChannelDeliveryRecord> map_channel_delivery(const database::Statement& row) {
  return database::read_record<ChannelDeliveryRecord>(row, kDeliveryFields);
}

Status insert_turn_deliveries(Connection& conn, const ChannelConversationRecord& conversation,
                              const ChannelTurnRecord& turn, std::string_view kind,
                              const std::vector<DeliveryChunk>& chunks, std::int64_t now) {
  const bool reply = kind == "reply";
  const std::string& message_id = reply ? turn.assistant_message_id : turn.user_message_id;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    TAVRIN_RETURN_IF_ERROR(exec_bound(
        conn,
        "INSERT INTO channel_deliveries (id,conversation_id,turn_id,message_id,kind,message_order,chunk_index,"
        "platform,account_id,external_id,payload,wire_id,status,created_at,updated_at) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,'pending',?13,?13)",
        new_uuid_v4(), conversation.id, turn.id, message_id, kind, reply ? 1 : 0, static_cast<std::int64_t>(i),
        conversation.platform, conversation.account_id, conversation.external_id, chunks[i].payload,
        chunks[i].wire_id, now));
  }
  return {};
}

Result<std::vector<ChannelDeliveryRecord>> recover_interrupted_sends(Connection& conn, std::string_view launch_id,
                                                                     std::int64_t now) {
  return database::with_immediate_transaction(conn, [&](Connection& c) -> Result<std::vector<ChannelDeliveryRecord>> {
    TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c,
                                                     "SELECT * FROM channel_deliveries WHERE status='sending' AND "
                                                     "(dispatch_launch_id IS NULL OR dispatch_launch_id<>?1)",
                                                     launch_id));
    TAVRIN_ASSIGN_OR_RETURN(auto open, database::collect_rows<ChannelDeliveryRecord>(stmt, map_channel_delivery));
    for (const auto& delivery : open) {
      TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                        "UPDATE channel_deliveries SET status='unknown',updated_at=?2,"
                                        "error='Send acknowledgement was interrupted' WHERE id=?1",
                                        delivery.id, now));
      TAVRIN_RETURN_IF_ERROR(database::app::bump_conversation_snapshot(c, delivery.conversation_id));
    }
    std::vector<ChannelDeliveryRecord> marked;
    for (const auto& delivery : open) {
      TAVRIN_ASSIGN_OR_RETURN(auto again, read_delivery(c, delivery.id));
      marked.push_back(std::move(again));
    }
    return marked;
  });
}

Result<bool> is_own_delivery_echo(Connection& conn, std::string_view platform, std::string_view account_id,
                                  std::string_view external_id, std::string_view platform_message_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT EXISTS(SELECT 1 FROM channel_deliveries WHERE platform=?1 "
                                                   "AND account_id=?2 AND external_id=?3 AND (wire_id=?4 OR "
                                                   "provider_id=?4))",
                                                   platform, account_id, external_id, platform_message_id));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t found, stmt.query_int64());
  return found != 0;
}

Result<ChannelDeliveryRecord> get_channel_delivery(Connection& conn, std::string_view id) {
  return read_delivery(conn, id);
}

Task<Result<ChannelDeliveryRecord>> get_channel_delivery(const database::app::AppDatabase& db, std::string id) {
  return db.call([id = std::move(id)](Connection& c) { return read_delivery(c, id); });
}

Result<bool> requeue_channel_delivery(Connection& conn, std::string_view id, std::int64_t now,
                                      bool duplicate_risk_acknowledged) {
  return database::with_immediate_transaction(conn, [&](Connection& c) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(auto delivery, read_delivery(c, id));
    const bool uncertain = delivery.status == "unknown";
    if (uncertain && !duplicate_risk_acknowledged) {
      return fail("an uncertain send needs reconciliation or explicit duplicate-risk acknowledgement");
    }
    if (!uncertain && delivery.status != "failed" && delivery.status != "retrying") return false;
    TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                      "UPDATE channel_deliveries SET status='pending',retry_at=NULL,error=NULL,"
                                      "updated_at=?2,evidence=CASE WHEN status='unknown' THEN "
                                      "'user-authorized-resend' ELSE evidence END WHERE id=?1",
                                      delivery.id, now));
    TAVRIN_RETURN_IF_ERROR(database::app::bump_conversation_snapshot(c, delivery.conversation_id));
    return true;
  });
}

Task<Result<bool>> requeue_channel_delivery(const database::app::AppDatabase& db, std::string id, std::int64_t now,
                                            bool duplicate_risk_acknowledged) {
  return db.call([id = std::move(id), now, duplicate_risk_acknowledged](Connection& c) {
    return requeue_channel_delivery(c, id, now, duplicate_risk_acknowledged);
  });
}

namespace {

// One delivery is due when it waits to be sent, its turn has started, and every earlier chunk of its turn
// is settled. The list and the claim share this text, so a listed chunk is claimable by the same test.
constexpr std::string_view kDueRule =
    "d.status IN ('pending','retrying') AND (d.retry_at IS NULL OR d.retry_at<=?2) AND EXISTS(SELECT 1 FROM "
    "channel_turns t WHERE t.id=d.turn_id AND t.status NOT IN ('queued','cancelled')) AND NOT EXISTS(SELECT 1 FROM "
    "channel_deliveries earlier WHERE earlier.turn_id=d.turn_id AND (earlier.message_order<d.message_order OR "
    "(earlier.message_order=d.message_order AND earlier.chunk_index<d.chunk_index)) AND earlier.status NOT IN "
    "('acknowledged','confirmed','skipped'))";

// Once per row: one that has a wire id, or is no longer waiting to be sent, is left as it is.
constexpr std::string_view kAssignWireId =
    "UPDATE channel_deliveries SET wire_id=?2 WHERE id=?1 AND wire_id IS NULL AND status IN ('pending','retrying')";

Result<std::vector<ChannelDeliveryRecord>> delivery_rows(database::Statement& stmt) {
  return database::collect_rows<ChannelDeliveryRecord>(stmt, map_channel_delivery);
}

}  // namespace

Result<std::vector<ChannelDeliveryRecord>> list_due_channel_deliveries(Connection& conn,
                                                                       std::string_view conversation_id,
                                                                       std::int64_t now, std::int64_t limit) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT d.* FROM channel_deliveries d WHERE d.conversation_id=?1 "
                                                   "AND " + std::string(kDueRule) + " ORDER BY (SELECT seq FROM "
                                                   "channel_turns WHERE id=d.turn_id),d.message_order,d.chunk_index "
                                                   "LIMIT ?3",
                                                   conversation_id, now, std::clamp<std::int64_t>(limit, 1, 100)));
  return delivery_rows(stmt);
}

Result<std::vector<ChannelDeliveryRecord>> list_unknown_channel_deliveries(Connection& conn,
                                                                           std::string_view conversation_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT * FROM channel_deliveries WHERE conversation_id=?1 AND "
                                                   "status='unknown' ORDER BY created_at,message_order,chunk_index "
                                                   "LIMIT 100",
                                                   conversation_id));
  return delivery_rows(stmt);
}

Result<bool> has_unfinished_channel_deliveries(Connection& conn, std::string_view conversation_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT EXISTS(SELECT 1 FROM channel_deliveries WHERE "
                                                   "conversation_id=?1 AND status IN "
                                                   "('pending','sending','retrying','unknown'))",
                                                   conversation_id));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t found, stmt.query_int64());
  return found != 0;
}

Result<ChannelDeliveryRecord> assign_delivery_wire_id(Connection& conn, std::string_view id, std::string_view wire_id) {
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn, kAssignWireId, id, wire_id));
  return read_delivery(conn, id);
}

namespace {

using Claimed = std::optional<ChannelDeliveryRecord>;

// The claim's steps, inside the caller's transaction.
Result<Claimed> claim_if_due(Connection& c, std::string_view id, std::string_view launch_id, std::int64_t now) {
  TAVRIN_ASSIGN_OR_RETURN(auto due_stmt, prepare_bound(c,
                                                       "SELECT EXISTS(SELECT 1 FROM channel_deliveries d WHERE "
                                                       "d.id=?1 AND " + std::string(kDueRule) + ")",
                                                       id, now));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t due, due_stmt.query_int64());
  if (due == 0) return Claimed();
  TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                    "UPDATE channel_deliveries SET status='sending',attempts=attempts+1,"
                                    "dispatched_at=?2,first_dispatched_at=COALESCE(first_dispatched_at,?2),"
                                    "dispatch_launch_id=?3,updated_at=?2,retry_at=NULL WHERE id=?1",
                                    id, now, launch_id));
  TAVRIN_ASSIGN_OR_RETURN(ChannelDeliveryRecord claimed, read_delivery(c, id));
  TAVRIN_RETURN_IF_ERROR(database::app::bump_conversation_snapshot(c, claimed.conversation_id));
  return Claimed(std::move(claimed));
}

}  // namespace

Result<std::optional<ChannelDeliveryRecord>> claim_channel_delivery(Connection& conn, std::string_view id,
                                                                    std::string_view launch_id, std::int64_t now) {
  return database::with_immediate_transaction(
      conn, [&](Connection& c) -> Result<Claimed> { return claim_if_due(c, id, launch_id, now); });
}

namespace {

Status check_outcome(const DeliveryOutcome& outcome) {
  if (outcome.status == "retrying") {
    if (!outcome.retry_at) return fail("retry needs a durable schedule");
  } else if (outcome.status != "acknowledged" && outcome.status != "failed" && outcome.status != "unknown") {
    return fail("invalid transport result");
  }
  return {};
}

// The outcome's steps, inside the caller's transaction.
Result<bool> store_outcome(Connection& c, std::string_view id, const DeliveryOutcome& outcome,
                           std::int64_t expected_attempts, std::int64_t now) {
  TAVRIN_ASSIGN_OR_RETURN(ChannelDeliveryRecord delivery, read_delivery(c, id));
  if (delivery.attempts != expected_attempts) return false;
  if (delivery.status != "sending" && delivery.status != "unknown") return false;
  TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                    "UPDATE channel_deliveries SET status=?2,provider_id=COALESCE(?3,provider_id),"
                                    "evidence=?4,retry_at=?5,error=?6,updated_at=?7,attempts=attempts-?8,"
                                    "first_dispatched_at=CASE WHEN ?8=1 AND attempts<=1 THEN NULL ELSE "
                                    "first_dispatched_at END WHERE id=?1",
                                    delivery.id, outcome.status, outcome.provider_id, outcome.evidence,
                                    outcome.retry_at, outcome.error, now, outcome.refund_attempt ? 1 : 0));
  TAVRIN_RETURN_IF_ERROR(database::app::bump_conversation_snapshot(c, delivery.conversation_id));
  return true;
}

}  // namespace

Result<bool> record_delivery_outcome(Connection& conn, std::string_view id, const DeliveryOutcome& outcome,
                                     std::int64_t expected_attempts, std::int64_t now) {
  TAVRIN_RETURN_IF_ERROR(check_outcome(outcome));
  return database::with_immediate_transaction(
      conn, [&](Connection& c) -> Result<bool> { return store_outcome(c, id, outcome, expected_attempts, now); });
}

Result<std::optional<std::int64_t>> record_delivery_outcome_and_revision(Connection& conn, std::string_view id,
                                                                          const DeliveryOutcome& outcome,
                                                                          std::int64_t expected_attempts,
                                                                          std::int64_t now) {
  using Revision = std::optional<std::int64_t>;
  TAVRIN_RETURN_IF_ERROR(check_outcome(outcome));
  return database::with_immediate_transaction(conn, [&](Connection& c) -> Result<Revision> {
    TAVRIN_ASSIGN_OR_RETURN(bool stored, store_outcome(c, id, outcome, expected_attempts, now));
    (void)stored;  // a late result changes nothing, yet the caller still announces the conversation
    TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c,
                                                     "SELECT cc.snapshot_revision FROM channel_conversations cc "
                                                     "JOIN threads t ON t.id=cc.thread_id WHERE "
                                                     "cc.id=(SELECT conversation_id FROM channel_deliveries WHERE id=?1)",
                                                     id));
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return Revision();
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t revision, stmt.get_int64(0));
    return Revision(revision);
  });
}

Status mark_conversation_sends_interrupted(Connection& conn, std::string_view conversation_id, std::int64_t now) {
  return database::with_immediate_transaction(conn, [&](Connection& c) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t changed,
                            run_bound(c,
                                      "UPDATE channel_deliveries SET status='unknown',updated_at=?2,error='Send "
                                      "acknowledgement was interrupted' WHERE conversation_id=?1 AND status='sending'",
                                      conversation_id, now));
    if (changed == 0) return {};
    return database::app::bump_conversation_snapshot(c, conversation_id);
  });
}

Result<std::optional<std::string>> acknowledge_delivery_by_wire_id(Connection& conn, std::string_view platform,
                                                                   std::string_view account_id,
                                                                   std::string_view external_id,
                                                                   std::string_view wire_id,
                                                                   std::string_view provider_id, std::int64_t now) {
  using Acknowledged = std::optional<std::string>;
  return database::with_immediate_transaction(conn, [&](Connection& c) -> Result<Acknowledged> {
    TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c,
                                                     "SELECT * FROM channel_deliveries WHERE platform=?1 AND "
                                                     "account_id=?2 AND external_id=?3 AND wire_id=?4 AND status IN "
                                                     "('sending','unknown')",
                                                     platform, account_id, external_id, wire_id));
    TAVRIN_ASSIGN_OR_RETURN(auto open, database::first_row<ChannelDeliveryRecord>(stmt, map_channel_delivery));
    if (!open) return Acknowledged();
    TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                      "UPDATE channel_deliveries SET status='acknowledged',provider_id=?2,"
                                      "evidence='provider_accepted',error=NULL,updated_at=?3 WHERE id=?1",
                                      open->id, provider_id, now));
    TAVRIN_RETURN_IF_ERROR(database::app::bump_conversation_snapshot(c, open->conversation_id));
    return Acknowledged(open->conversation_id);
  });
}

Result<bool> record_user_delivery_resolution(Connection& conn, std::string_view id, std::string_view status,
                                             std::int64_t now) {
  // Only the user's two final answers; 'pending' or 'failed' would pass the column's check and go unnoticed.
  if (status != "confirmed" && status != "skipped") return fail("resolution must be confirmed or skipped");
  return database::with_immediate_transaction(conn, [&](Connection& c) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(ChannelDeliveryRecord delivery, read_delivery(c, id));
    const std::string_view open[] = {"retrying", "unknown", "pending", "failed"};
    if (std::find(std::begin(open), std::end(open), delivery.status) == std::end(open)) return false;
    TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                      "UPDATE channel_deliveries SET status=?2,evidence='user-confirmed',"
                                      "retry_at=NULL,updated_at=?3 WHERE id=?1",
                                      delivery.id, status, now));
    TAVRIN_RETURN_IF_ERROR(database::app::bump_conversation_snapshot(c, delivery.conversation_id));
    return true;
  });
}

DeliveryOutcome plan_delivery_outcome(const ChannelDeliveryRecord& delivery, const TransportSendResult& result,
                                      std::int64_t now) {
  const std::int64_t jitter = jitter_ms(delivery.id);
  struct Planner {
    const ChannelDeliveryRecord& delivery;
    std::int64_t jitter;
    std::int64_t now;

    DeliveryOutcome operator()(const SendAccepted& accepted) const {
      DeliveryOutcome outcome;
      outcome.status = "acknowledged";
      outcome.provider_id = accepted.provider_id;
      outcome.evidence = accepted.evidence;
      return outcome;
    }
    DeliveryOutcome operator()(const SendRejected& rejected) const {
      const std::uint64_t base = std::uint64_t{1} << std::clamp<std::int64_t>(delivery.attempts, 0, 8);
      const std::uint64_t seconds = rejected.retry_after ? std::max(base, *rejected.retry_after) : base;
      std::int64_t delay = kMax;
      if (seconds <= static_cast<std::uint64_t>(kMax / 1000)) {
        delay = saturating_add(static_cast<std::int64_t>(seconds) * 1000, jitter);
      }
      const std::int64_t elapsed =
          delivery.first_dispatched_at ? saturating_sub(now, *delivery.first_dispatched_at) : 0;
      const bool retry = delivery.attempts <= 5 && rejected.retryable && saturating_add(elapsed, delay) < 900001;
      DeliveryOutcome outcome;
      outcome.status = retry ? "retrying" : "failed";
      if (retry) outcome.retry_at = saturating_add(now, delay);
      outcome.evidence = "rejected";
      outcome.error = rejected.error;
      return outcome;
    }
    DeliveryOutcome operator()(const SendUnknown& unknown) const {
      DeliveryOutcome outcome;
      outcome.status = "unknown";
      outcome.error = unknown.error;
      return outcome;
    }
    DeliveryOutcome operator()(const SendNotDispatched& never) const {
      DeliveryOutcome outcome;
      outcome.status = "retrying";
      outcome.retry_at = saturating_add(saturating_add(now, jitter), 10000);
      outcome.evidence = "not_dispatched";
      outcome.error = never.error;
      outcome.refund_attempt = true;
      return outcome;
    }
  };
  return std::visit(Planner{delivery, jitter, now}, result);
}

DeliverySendRequest delivery_send_request(const ChannelDeliveryRecord& delivery) {
  return DeliverySendRequest{delivery.id, delivery.external_id, delivery.payload, delivery.wire_id};
}

// ---- Reply splitting --------------------------------------------------------------------------------

namespace {

// The byte length of the UTF-8 sequence led by `lead`; a stray byte counts as one character.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::uint64_t character_cost(std::size_t utf8_length, MessageLengthUnit unit) {
  switch (unit) {
    case MessageLengthUnit::Characters: return 1;
    case MessageLengthUnit::Utf16CodeUnits: return utf8_length == 4 ? 2 : 1;
    case MessageLengthUnit::Utf8Bytes: return utf8_length;
  }
  return 1;
}

template <class Visit>
void for_each_character(std::string_view text, Visit&& visit) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    visit(text.substr(i, n));
    i += n;
  }
}

std::uint64_t measure(std::string_view text, MessageLengthUnit unit) {
  if (unit == MessageLengthUnit::Utf8Bytes) return text.size();
  std::uint64_t total = 0;
  for_each_character(text, [&](std::string_view c) { total += character_cost(c.size(), unit); });
  return total;
}

}  // namespace

Result<std::vector<std::string>> split_channel_message(std::string_view text, bool robot_marker, std::uint64_t limit,
                                                       MessageLengthUnit unit) {
  const std::string_view prefix = robot_marker ? "\xF0\x9F\xA4\x96 " : "";
  const std::uint64_t prefix_length = measure(prefix, unit);
  const std::uint64_t text_length = measure(text, unit);
  if (prefix_length + text_length <= limit) return std::vector<std::string>{std::string(prefix) + std::string(text)};
  if (limit < prefix_length || limit - prefix_length < 4) return fail("The channel's message limit is too small");
  const std::uint64_t budget = limit - prefix_length;

  std::vector<std::string> chunks;
  std::string body(prefix);
  std::uint64_t cost = 0;
  for_each_character(text, [&](std::string_view c) {
    const std::uint64_t n = character_cost(c.size(), unit);
    if (cost > 0 && cost + n > budget) {
      chunks.push_back(std::move(body));
      body.assign(prefix);
      cost = 0;
    }
    body.append(c);
    cost += n;
  });
  if (cost > 0) chunks.push_back(std::move(body));
  return chunks;
}

}  // namespace tavrin::channels
