#include "channels/store/media_turns.hpp"

#include <algorithm>
#include <limits>

#include "channels/store/admission.hpp"
#include "channels/store/admission_lookups.hpp"
#include "channels/store/attachments.hpp"
#include "channels/store/single_value.hpp"
#include "database/app/bound_statement.hpp"
#include "database/row_reader.hpp"

namespace tavrin::channels {
namespace {

using database::RowReader;
using database::app::bump_conversation_snapshot;
using database::app::exec_bound;
using database::app::prepare_bound;
using database::app::run_bound;

constexpr std::string_view kAlbumIncomplete = "Not all files in this album arrived. Send the album again.";
constexpr std::string_view kAlbumTooLarge = "Send at most five files in one album. This album was not processed.";
constexpr std::string_view kCaptionsTooLong =
    "The combined album captions exceed 8 KB. Shorten them and send the album again.";
constexpr std::string_view kDiscoveryExhausted =
    "The complete attachment list is still unavailable. Open the original message in your messaging app, then "
    "send it again.";

struct MediaCandidate {
  std::string id;
  std::string conversation_id;
  std::int64_t accepted_at = 0;
  std::optional<std::int64_t> group_seal_at;
  std::optional<std::int64_t> group_deadline;
  std::optional<std::int64_t> group_expected_count;
  std::string text;
};

std::int64_t saturating_age(std::int64_t now, std::int64_t since) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, since, &out)) {
    return since < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Gives the album's files the provider's order; ordinals move out of the way first, as each pair of turn
// and ordinal is unique.
Status renumber_album(Connection& c, std::string_view turn_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c,
                                                   "SELECT id FROM channel_attachments WHERE turn_id=?1 ORDER BY "
                                                   "COALESCE(provider_ordinal,ordinal),ordinal",
                                                   turn_id));
  TAVRIN_ASSIGN_OR_RETURN(auto ids, database::collect_rows<std::string>(stmt, [](RowReader& r) { return r.text(0); }));
  TAVRIN_RETURN_IF_ERROR(exec_bound(c, "UPDATE channel_attachments SET ordinal=-ordinal-1 WHERE turn_id=?1", turn_id));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    TAVRIN_RETURN_IF_ERROR(exec_bound(c, "UPDATE channel_attachments SET ordinal=?2 WHERE id=?1", ids[i],
                                      static_cast<std::int64_t>(i)));
  }
  return {};
}

// True when the conversation changed.
Result<bool> sweep_candidate(Connection& c, const MediaCandidate& turn, std::int64_t now) {
  if (saturating_age(now, turn.accepted_at) >= kMediaTurnLifetimeMs) {
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t changed,
                            run_bound(c,
                                      "UPDATE channel_turns SET media_error='This attachment request expired after 24 "
                                      "hours. Send it again.',group_seal_at=NULL,discovery_json=NULL WHERE id=?1 AND "
                                      "media_error IS NULL",
                                      turn.id));
    return changed > 0;
  }
  if (!turn.group_seal_at) return false;
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t count, count_turn_attachments(c, turn.id));
  const bool past_deadline = turn.group_deadline && now >= *turn.group_deadline;
  const bool due = turn.group_expected_count ? count >= *turn.group_expected_count || past_deadline
                                             : now >= *turn.group_seal_at || past_deadline;
  if (!due) return false;
  TAVRIN_RETURN_IF_ERROR(renumber_album(c, turn.id));
  std::optional<std::string_view> error;
  if (turn.text.size() > kAlbumCaptionLimit) {
    error = kCaptionsTooLong;
  } else if (count == 0 || (turn.group_expected_count && count < *turn.group_expected_count)) {
    error = kAlbumIncomplete;
  }
  TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                    "UPDATE channel_turns SET group_seal_at=NULL,media_error=COALESCE(media_error,?2) "
                                    "WHERE id=?1",
                                    turn.id, error));
  return true;
}

Result<std::vector<std::string>> sweep_in(Connection& c, std::int64_t now) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, c.prepare("SELECT id,conversation_id,accepted_at,group_seal_at,group_deadline,"
                                               "group_expected_count,text FROM channel_turns WHERE status='queued' "
                                               "AND (group_seal_at IS NOT NULL OR discovery_json IS NOT NULL OR "
                                               "EXISTS(SELECT 1 FROM channel_attachments a WHERE "
                                               "a.turn_id=channel_turns.id))"));
  TAVRIN_ASSIGN_OR_RETURN(auto candidates,
                          database::collect_rows<MediaCandidate>(stmt, [](RowReader& r) -> Result<MediaCandidate> {
                            MediaCandidate m{.id = r.text("id"),
                                             .conversation_id = r.text("conversation_id"),
                                             .accepted_at = r.int64("accepted_at"),
                                             .group_seal_at = r.optional_int64("group_seal_at"),
                                             .group_deadline = r.optional_int64("group_deadline"),
                                             .group_expected_count = r.optional_int64("group_expected_count"),
                                             .text = r.text("text")};
                            TAVRIN_RETURN_IF_ERROR(r.status());
                            return m;
                          }));
  std::vector<std::string> changed;
  for (const auto& candidate : candidates) {
    TAVRIN_ASSIGN_OR_RETURN(bool noted, sweep_candidate(c, candidate, now));
    if (noted) changed.push_back(candidate.conversation_id);
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  for (const auto& id : changed) TAVRIN_RETURN_IF_ERROR(bump_conversation_snapshot(c, id));
  return changed;
}

Status record_discovery_in(Connection& c, std::string_view turn_id, const DiscoveryOutcome& outcome, std::int64_t now,
                           std::int64_t spent_ms, bool fail_turn) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c,
                                                   "SELECT conversation_id FROM channel_turns WHERE id=?1 AND "
                                                   "status='queued' AND discovery_json IS NOT NULL AND media_error "
                                                   "IS NULL",
                                                   turn_id));
  TAVRIN_ASSIGN_OR_RETURN(auto conversation_id,
                          database::first_row<std::string>(stmt, [](RowReader& r) { return r.text(0); }));
  if (!conversation_id) return {};
  if (const auto* complete = std::get_if<DiscoveryComplete>(&outcome)) {
    const std::size_t n = complete->message.attachments.size();
    // An album turn may already hold its other members' files: the album as a whole keeps to five.
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t held, count_turn_attachments(c, turn_id));
    if (n >= 1 && n <= 5 && static_cast<std::uint64_t>(held) + n > 5) {
      TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                        "UPDATE channel_turns SET media_error=?2,group_seal_at=NULL,discovery_json=NULL "
                                        "WHERE id=?1",
                                        turn_id, kAlbumTooLarge));
    } else if (n >= 1 && n <= 5) {
      TAVRIN_RETURN_IF_ERROR(insert_turn_attachments(c, turn_id, complete->message));
      TAVRIN_RETURN_IF_ERROR(exec_bound(c, "UPDATE channel_turns SET discovery_json=NULL WHERE id=?1", turn_id));
    } else {
      TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                        "UPDATE channel_turns SET media_error='The attachment list is empty or exceeds "
                                        "five files.',discovery_json=NULL WHERE id=?1",
                                        turn_id));
    }
  } else if (const auto* failed = std::get_if<DiscoveryFailed>(&outcome)) {
    TAVRIN_RETURN_IF_ERROR(fail_attachment_discovery(c, turn_id, failed->error, fail_turn));
  } else {
    const std::int64_t spent = std::max<std::int64_t>(spent_ms, 0);
    TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                      "UPDATE channel_turns SET discovery_active_ms=discovery_active_ms+?3,"
                                      "discovery_retry_at=?2 WHERE id=?1",
                                      turn_id, spent > 0 ? now : now + kDiscoveryRetryMs, spent));
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t exhausted,
                            single_int(c,
                                       "SELECT discovery_active_ms>=?2 FROM channel_turns WHERE "
                                       "id=?1",
                                       turn_id, kDiscoveryBudgetMs));
    if (exhausted != 0) TAVRIN_RETURN_IF_ERROR(fail_attachment_discovery(c, turn_id, kDiscoveryExhausted, false));
  }
  return bump_conversation_snapshot(c, *conversation_id);
}

Result<bool> close_in(Connection& c, std::string_view conversation_id, std::uint64_t message_limit,
                      MessageLengthUnit unit, std::int64_t now) {
  TAVRIN_ASSIGN_OR_RETURN(TurnMediaState state, queued_turn_media_state(c, conversation_id));
  if (state != TurnMediaState::MediaFailed) return false;
  TAVRIN_ASSIGN_OR_RETURN(auto head_stmt, prepare_bound(c,
                                                        "SELECT id FROM channel_turns WHERE conversation_id=?1 AND "
                                                        "status='queued' ORDER BY seq LIMIT 1",
                                                        conversation_id));
  TAVRIN_ASSIGN_OR_RETURN(auto head_id,
                          database::first_row<std::string>(head_stmt, [](RowReader& r) { return r.text(0); }));
  if (!head_id) return fail("Query returned no rows");
  TAVRIN_ASSIGN_OR_RETURN(ChannelTurnRecord turn, database::app::read_turn_by_id(c, *head_id));
  const ChannelTurnRecord* head = &turn;
  TAVRIN_ASSIGN_OR_RETURN(auto conversation, database::app::get_channel_conversation(c, conversation_id));
  TAVRIN_ASSIGN_OR_RETURN(auto error_stmt,
                          prepare_bound(c, "SELECT media_error FROM channel_turns WHERE id=?1", head->id));
  TAVRIN_ASSIGN_OR_RETURN(auto media_error, database::first_row<std::optional<std::string>>(
                                                error_stmt, [](RowReader& r) { return r.optional_text(0); }));

  std::string reply;
  bool completed = false;
  if (media_error && *media_error) {
    reply = **media_error;
  } else {
    TAVRIN_ASSIGN_OR_RETURN(auto attachments, list_turn_attachments(c, head->id));
    completed = !attachments.empty() && std::all_of(attachments.begin(), attachments.end(),
                                                    [](const auto& a) { return a.status == "ready"; });
    reply = turn_media_failure_text(completed, attachments);
  }
  TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                    "UPDATE channel_attachments SET status='failed',error=COALESCE(error,?2),"
                                    "source_json='{}' WHERE turn_id=?1 AND status IN ('pending','preparing')",
                                    head->id, reply));
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::json user_message, build_turn_user_message(c, *head));
  TAVRIN_RETURN_IF_ERROR(database::app::append_channel_message(c, conversation, *head, user_message, now));
  const nlohmann::json assistant = {{"id", head->assistant_message_id},
                                    {"role", "assistant"},
                                    {"parts", nlohmann::json::array({{{"type", "text"}, {"text", reply}}})}};
  TAVRIN_RETURN_IF_ERROR(database::app::append_channel_message(c, conversation, *head, assistant, now));
  TAVRIN_ASSIGN_OR_RETURN(auto texts, split_channel_message(reply, true, message_limit, unit));
  std::vector<DeliveryChunk> chunks;
  for (auto& text : texts) chunks.push_back({std::move(text), std::nullopt});
  TAVRIN_RETURN_IF_ERROR(insert_turn_deliveries(c, conversation, *head, "reply", chunks, now));
  TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                    "UPDATE channel_turns SET status=?4,finished_at=?2,error=?3,discovery_json=NULL "
                                    "WHERE id=?1",
                                    head->id, now, completed ? std::nullopt : std::optional<std::string>(reply),
                                    completed ? "completed" : "failed"));
  TAVRIN_RETURN_IF_ERROR(bump_conversation_snapshot(c, conversation_id));
  return true;
}

}  // namespace

Result<std::vector<std::string>> sweep_media_turns(Connection& conn, std::int64_t now) {
  return database::with_immediate_transaction(conn, [&](Connection& c) { return sweep_in(c, now); });
}

Result<std::optional<DueDiscovery>> next_due_discovery(Connection& conn, std::string_view conversation_id,
                                                       std::int64_t now) {
  using Due = std::optional<DueDiscovery>;
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT id,discovery_json FROM channel_turns WHERE "
                                                   "conversation_id=?1 AND status='queued' AND media_error IS NULL "
                                                   "AND discovery_json IS NOT NULL AND "
                                                   "COALESCE(discovery_retry_at,0)<=?2 ORDER BY seq LIMIT 1",
                                                   conversation_id, now));
  using Row = std::pair<std::string, std::string>;
  TAVRIN_ASSIGN_OR_RETURN(auto row, database::first_row<Row>(stmt, [](RowReader& r) -> Result<Row> {
                            Row out{r.text("id"), r.text("discovery_json")};
                            TAVRIN_RETURN_IF_ERROR(r.status());
                            return out;
                          }));
  if (!row) return Due();
  TAVRIN_ASSIGN_OR_RETURN(RemoteMessage request, read_remote_message_json(row->second));
  return Due(DueDiscovery{std::move(row->first), std::move(request)});
}

Status record_discovery_outcome(Connection& conn, std::string_view turn_id, const DiscoveryOutcome& outcome,
                                std::int64_t now, std::int64_t spent_ms, bool fail_turn) {
  return database::with_immediate_transaction(
      conn, [&](Connection& c) { return record_discovery_in(c, turn_id, outcome, now, spent_ms, fail_turn); });
}

Result<bool> close_media_failed_turn(Connection& conn, std::string_view conversation_id, std::uint64_t message_limit,
                                     MessageLengthUnit unit, std::int64_t now) {
  return database::with_immediate_transaction(
      conn, [&](Connection& c) { return close_in(c, conversation_id, message_limit, unit, now); });
}

}  // namespace tavrin::channels
