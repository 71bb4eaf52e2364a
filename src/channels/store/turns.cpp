#include "channels/store/turns.hpp"

#include "channels/store/attachments.hpp"
#include "channels/store/single_value.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "database/app/bound_statement.hpp"
#include "database/row_reader.hpp"

namespace tavrin::channels {
namespace {

using database::app::ChannelConversationRecord;
using database::app::get_channel_conversation;
using database::app::read_turn_by_id;
using database::app::exec_bound;
using database::app::prepare_bound;

// Any Unicode white space, as the desktop's own message check counts it.
bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

Status check_submission(const ChannelTurnSubmission& s) {
  if (s.origin != "remote" && s.origin != "desktop") return fail("invalid channel origin");
  if (s.submission_key.empty() || blank(s.text)) return fail("message and submission key are required");
  if (s.origin == "remote") {
    if (!s.delivery_intents.empty()) return fail("remote prompts must not be mirrored");
    return {};
  }
  if (utf8_scalar_count(s.text) > kDesktopPromptLimit) return fail("channel prompt exceeds the 24,000-character limit");
  if (s.delivery_intents.empty()) return fail("desktop prompts require delivery intents");
  return {};
}

Result<std::optional<std::string>> compact_json(const std::optional<nlohmann::json>& value) {
  if (!value) return std::optional<std::string>();
  try {
    return std::optional<std::string>(value->dump());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<EnqueuedChannelTurn> enqueue_in(Connection& c, const ChannelTurnSubmission& s) {
  TAVRIN_ASSIGN_OR_RETURN(ChannelConversationRecord conversation, get_channel_conversation(c, s.conversation_id));
  TAVRIN_ASSIGN_OR_RETURN(auto existing_stmt,
                          prepare_bound(c,
                                        "SELECT * FROM channel_turns WHERE conversation_id=?1 AND origin=?2 AND "
                                        "submission_key=?3",
                                        conversation.id, s.origin, s.submission_key));
  TAVRIN_ASSIGN_OR_RETURN(auto existing,
                          database::first_row<ChannelTurnRecord>(existing_stmt, database::app::map_channel_turn));
  if (existing) {
    if (existing->text == s.text && existing->sender == s.sender) return EnqueuedChannelTurn{*existing, true};
    return fail("submission key already belongs to different input");
  }

  TAVRIN_ASSIGN_OR_RETURN(std::int64_t pending, single_int(c,
                                                           "SELECT COUNT(*) FROM channel_turns WHERE "
                                                           "conversation_id=?1 AND status IN ('queued','running')",
                                                           conversation.id));
  if (pending >= kPendingTurnLimit) {
    return fail(
        "This conversation already has 100 pending requests. Wait for a request to finish before sending another.");
  }

  if (s.origin == "desktop") {
    if (!conversation.is_self_chat && !conversation.mirroring_acknowledged_at && !s.acknowledge_mirroring) {
      return fail("acknowledge sharing with this destination before sending");
    }
    if (s.acknowledge_mirroring) {
      TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                        "UPDATE channel_conversations SET mirroring_acknowledged_at="
                                        "COALESCE(mirroring_acknowledged_at,?2) WHERE id=?1",
                                        conversation.id, s.accepted_at));
    }
  }

  const std::string turn_id = new_uuid_v4();
  const std::string user_message_id = new_uuid_v4();
  const std::string assistant_message_id = new_uuid_v4();
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> metadata, compact_json(s.source_metadata));
  TAVRIN_RETURN_IF_ERROR(exec_bound(
      c,
      "INSERT INTO channel_turns (id,conversation_id,seq,origin,submission_key,text,sender,source_timestamp,"
      "user_message_id,assistant_message_id,status,accepted_at,source_metadata_json) SELECT ?2,id,next_turn_seq,"
      "?3,?4,?5,?6,?7,?8,?9,'queued',?10,?11 FROM channel_conversations WHERE id=?1",
      conversation.id, turn_id, s.origin, s.submission_key, s.text, s.sender, s.source_timestamp, user_message_id,
      assistant_message_id, s.accepted_at, metadata));
  TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                    "UPDATE channel_conversations SET next_turn_seq=next_turn_seq+1,"
                                    "last_message_at=MAX(last_message_at,?2),snapshot_revision=snapshot_revision+1 "
                                    "WHERE id=?1",
                                    conversation.id, s.accepted_at));
  TAVRIN_ASSIGN_OR_RETURN(ChannelTurnRecord turn, read_turn_by_id(c, turn_id));
  TAVRIN_RETURN_IF_ERROR(insert_turn_deliveries(c, conversation, turn, "prompt", s.delivery_intents, s.accepted_at));
  return EnqueuedChannelTurn{std::move(turn), false};
}

Result<std::optional<ChannelTurnRecord>> dispatch_in(Connection& c, std::string_view conversation_id,
                                                     std::string_view launch_id, std::string_view runtime_generation,
                                                     std::int64_t now) {
  using Started = std::optional<ChannelTurnRecord>;
  TAVRIN_ASSIGN_OR_RETURN(ChannelConversationRecord conversation, get_channel_conversation(c, conversation_id));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t running, single_int(c,
                                                           "SELECT EXISTS(SELECT 1 FROM channel_turns WHERE "
                                                           "conversation_id=?1 AND status='running')",
                                                           conversation.id));
  if (running != 0) return Started();
  TAVRIN_ASSIGN_OR_RETURN(TurnMediaState media, queued_turn_media_state(c, conversation.id));
  if (media != TurnMediaState::Runnable) return Started();
  TAVRIN_ASSIGN_OR_RETURN(auto head_stmt, prepare_bound(c,
                                                        "SELECT * FROM channel_turns WHERE conversation_id=?1 AND "
                                                        "status='queued' ORDER BY seq LIMIT 1",
                                                        conversation.id));
  TAVRIN_ASSIGN_OR_RETURN(auto head, database::first_row<ChannelTurnRecord>(head_stmt, database::app::map_channel_turn));
  if (!head) return Started();
  TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                    "UPDATE channel_turns SET status='running',dispatched_at=?2,launch_id=?3,"
                                    "runtime_generation=?4 WHERE id=?1 AND status='queued'",
                                    head->id, now, launch_id, runtime_generation));
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::json user_message, build_turn_user_message(c, *head));
  TAVRIN_RETURN_IF_ERROR(database::app::append_channel_message(c, conversation, *head, user_message, now));
  TAVRIN_RETURN_IF_ERROR(database::app::bump_conversation_snapshot(c, conversation.id));
  TAVRIN_ASSIGN_OR_RETURN(ChannelTurnRecord started, get_channel_turn(c, head->id));
  return Started(std::move(started));
}

bool belongs_to(const nlohmann::json& message, const ChannelTurnRecord& turn) {
  if (!message.is_object()) return false;
  auto id = message.find("id");
  auto role = message.find("role");
  return id != message.end() && id->is_string() && id->get<std::string>() == turn.assistant_message_id &&
         role != message.end() && role->is_string() && role->get<std::string>() == "assistant";
}

Result<bool> complete_in(Connection& c, const ChannelTurnCompletion& completion) {
  TAVRIN_ASSIGN_OR_RETURN(ChannelTurnRecord turn, read_turn_by_id(c, completion.turn_id));
  if (turn.status != "running") return false;
  TAVRIN_ASSIGN_OR_RETURN(ChannelConversationRecord conversation, get_channel_conversation(c, turn.conversation_id));
  if (!belongs_to(completion.assistant_message, turn)) {
    return fail("assistant message identity does not belong to this turn");
  }
  for (const auto& version : completion.artifact_versions) {
    if (version.thread_id != conversation.thread_id || version.source_message_id != turn.assistant_message_id ||
        version.source != "model") {
      return fail("artifact association does not belong to this channel turn");
    }
    TAVRIN_RETURN_IF_ERROR(database::app::insert_artifact_version_row(c, version, true));
  }
  TAVRIN_RETURN_IF_ERROR(
      database::app::append_channel_message(c, conversation, turn, completion.assistant_message, completion.finished_at));
  TAVRIN_RETURN_IF_ERROR(
      insert_turn_deliveries(c, conversation, turn, "reply", completion.reply_intents, completion.finished_at));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> model, compact_json(completion.model));
  TAVRIN_RETURN_IF_ERROR(exec_bound(c, "UPDATE channel_turns SET status=?2,finished_at=?3,error=?4,model_json=?5 WHERE id=?1",
                                    turn.id, completion.status, completion.finished_at, completion.error, model));
  TAVRIN_RETURN_IF_ERROR(database::app::bump_conversation_snapshot(c, conversation.id));
  return true;
}

Result<bool> cancel_in(Connection& c, std::string_view turn_id, std::int64_t now) {
  TAVRIN_ASSIGN_OR_RETURN(ChannelTurnRecord turn, read_turn_by_id(c, turn_id));
  if (turn.status != "queued") return false;
  TAVRIN_RETURN_IF_ERROR(exec_bound(
      c, "UPDATE channel_turns SET status='cancelled',finished_at=?2,discovery_json=NULL WHERE id=?1", turn.id, now));
  TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                    "UPDATE channel_attachments SET status='cleared',source_json='{}',error=NULL "
                                    "WHERE turn_id=?1 AND status IN ('pending','preparing','failed')",
                                    turn.id));
  TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                    "UPDATE channel_deliveries SET status='skipped',updated_at=?2,"
                                    "evidence='cancelled-before-dispatch' WHERE turn_id=?1 AND status='pending'",
                                    turn.id, now));
  TAVRIN_RETURN_IF_ERROR(database::app::bump_conversation_snapshot(c, turn.conversation_id));
  return true;
}

}  // namespace

Result<EnqueuedChannelTurn> enqueue_channel_turn(Connection& conn, const ChannelTurnSubmission& submission) {
  TAVRIN_RETURN_IF_ERROR(check_submission(submission));
  return database::with_immediate_transaction(conn, [&](Connection& c) { return enqueue_in(c, submission); });
}

Result<std::optional<ChannelTurnRecord>> dispatch_next_channel_turn(Connection& conn, std::string_view conversation_id,
                                                                     std::string_view launch_id,
                                                                     std::string_view runtime_generation,
                                                                     std::int64_t now) {
  return database::with_immediate_transaction(
      conn, [&](Connection& c) { return dispatch_in(c, conversation_id, launch_id, runtime_generation, now); });
}

Result<bool> complete_channel_turn(Connection& conn, const ChannelTurnCompletion& completion) {
  if (completion.status != "completed" && completion.status != "failed" && completion.status != "interrupted") {
    return fail("invalid terminal channel status");
  }
  return database::with_immediate_transaction(conn, [&](Connection& c) { return complete_in(c, completion); });
}

Result<bool> cancel_queued_channel_turn(Connection& conn, std::string_view turn_id, std::int64_t now) {
  return database::with_immediate_transaction(conn, [&](Connection& c) { return cancel_in(c, turn_id, now); });
}

Status clear_conversation_seed(Connection& conn, std::string_view conversation_id) {
  return exec_bound(conn,
                    "UPDATE channel_conversations SET seeded_native_thread_id=NULL,seed_native_thread_id=NULL,"
                    "seed_turn_id=NULL,seed_source_revision=NULL,seed_payload_hash=NULL,context_reset=1,"
                    "snapshot_revision=snapshot_revision+1 WHERE id=?1",
                    conversation_id);
}

}  // namespace tavrin::channels
