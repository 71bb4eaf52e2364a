#include "channels/store/admission.hpp"

#include <limits>

#include "channels/store/admission_lookups.hpp"
#include "channels/store/attachments.hpp"
#include "channels/store/single_value.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "database/app/bound_statement.hpp"
#include "database/row_reader.hpp"

namespace tavrin::channels {
namespace {

using database::RowReader;
using database::app::bump_conversation_snapshot;
using database::app::ChannelConversationRecord;
using database::app::exec_bound;
using database::app::find_conversation_by_chat;
using database::app::prepare_bound;
using nlohmann::json;

constexpr std::int64_t kRefusalLifetimeMs = 604800000;
constexpr std::int64_t kNoticeIntervalMs = 300000;
constexpr std::int64_t kRefusalRowsPerChat = 1024;
constexpr std::int64_t kRefusalCountCeiling = 1000000;
constexpr std::int64_t kAlbumQuietMs = 2000;
constexpr std::int64_t kAlbumWindowMs = 10000;
constexpr std::int64_t kDayMs = 86400000;
constexpr std::size_t kFilesPerRequest = 5;

constexpr std::string_view kMetadataText = "The attachment metadata is invalid or too large. Send the files again.";
constexpr std::string_view kCaptionText = "The caption exceeds 8 KB. Shorten it and send it again.";
constexpr std::string_view kFileCountText = "Send at most five files in one request.";
constexpr std::string_view kAgeText = "This attachment request is more than 24 hours old. Send it again.";
constexpr std::string_view kPausedText =
    "Too many refused attachments. Media intake is temporarily paused for this conversation.";
constexpr std::string_view kAlbumFailedText =
    "This album could not be accepted. Send at most five files as a new request.";
constexpr std::string_view kAlbumTooLargeText = "Send at most five files in one album. This album was not processed.";
constexpr std::string_view kAlbumMemberRefusedText =
    "This album was not processed because one of its files couldn't be accepted. ";
constexpr std::string_view kPendingLimitText =
    "This conversation has too many pending requests. Wait for one to finish, then send this request again.";

bool is_media(const RemoteMessage& message) {
  return !message.attachments.empty() || message.discovery_pending || message.media_group;
}

struct AlbumTurn {
  std::string id;
  AlbumTurnState state;
};

Result<std::optional<AlbumTurn>> latest_album(Connection& conn, std::string_view conversation_id,
                                              std::string_view key) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, latest_album_turn(conn, conversation_id, key));
  if (!id) return std::optional<AlbumTurn>();
  TAVRIN_ASSIGN_OR_RETURN(AlbumTurnState state, album_turn_state(conn, *id));
  return std::optional<AlbumTurn>(AlbumTurn{std::move(*id), std::move(state)});
}

bool album_open(const AlbumTurn& album, std::int64_t now) {
  const AlbumTurnState& s = album.state;
  if (s.status != "queued" || s.media_error || !s.group_seal_at) return false;
  if (s.group_expected_count) return s.group_deadline && now < *s.group_deadline;
  return now < *s.group_seal_at;
}

Status close_album(Connection& conn, std::string_view turn_id, std::string_view media_error) {
  return exec_bound(conn, "UPDATE channel_turns SET media_error=?2,group_seal_at=NULL WHERE id=?1", turn_id,
                    media_error);
}

std::optional<std::int64_t> media_index(const RemoteMessage& message) {
  if (!message.source_metadata || !message.source_metadata->is_object()) return std::nullopt;
  auto index = message.source_metadata->find("mediaIndex");
  if (index == message.source_metadata->end() || !index->is_number_integer()) return std::nullopt;
  if (index->is_number_unsigned()) {
    const auto value = index->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  const auto value = index->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return value;
}

// Steps 7.1 to 7.6: the last failing check's text, over the adapter's own reason.
Result<std::optional<std::string>> message_refusal(Connection& conn, const InboundAdmission& request, bool paused,
                                                   const std::string& message_json) {
  const RemoteMessage& message = request.message;
  std::optional<std::string> reason = message.refusal;
  bool metadata_ok = true;
  for (const auto& attachment : message.attachments) {
    const auto id_bytes = attachment.provider_file_id.size();
    if (id_bytes < 1 || id_bytes > 1024 || attachment.filename.size() > 1024) metadata_ok = false;
  }
  if (!metadata_ok || message_json.size() > 131072) reason = std::string(kMetadataText);
  if (message.text.size() > 8192) reason = std::string(kCaptionText);
  if (message.attachments.size() > kFilesPerRequest ||
      (message.media_group && message.media_group->expected_count &&
       *message.media_group->expected_count > kFilesPerRequest)) {
    reason = std::string(kFileCountText);
  }
  if (is_media(message)) {
    if (message.source_timestamp > 0 && message.source_timestamp < request.now - kDayMs) reason = std::string(kAgeText);
    if (paused) reason = std::string(kPausedText);
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t stored, total_stored_bytes(conn));
    if (stored >= kAttachmentStorageLimit) reason = std::string(kStorageLimitText);
  }
  return reason;
}

// A message seen before in a known conversation: a duplicate when it is the same, a conflict when its
// content changed; none for a new message. A queued turn takes the newer delivery's download references.
Result<std::optional<AdmissionOutcome>> known_message_outcome(Connection& conn, const std::string& conversation_id,
                                                              const RemoteMessage& message, const std::string& identity,
                                                              std::int64_t now) {
  struct Member {
    std::string turn_id;
    std::string input_identity;
  };
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT turn_id,input_identity FROM channel_source_members WHERE "
                                                   "conversation_id=?1 AND source_message_id=?2",
                                                   conversation_id, message.source_message_id));
  TAVRIN_ASSIGN_OR_RETURN(auto member, database::first_row<Member>(stmt, [](RowReader& r) {
                            return Member{r.text("turn_id"), r.text("input_identity")};
                          }));
  if (member && member->input_identity != identity) {
    TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                      "UPDATE channel_source_members SET conflict_at=?3 WHERE conversation_id=?1 AND "
                                      "source_message_id=?2",
                                      conversation_id, message.source_message_id, now));
    TAVRIN_RETURN_IF_ERROR(bump_conversation_snapshot(conn, conversation_id));
    return AdmissionOutcome::Conflict;
  }
  if (member) {
    TAVRIN_ASSIGN_OR_RETURN(auto turn, database::app::read_turn_by_id(conn, member->turn_id));
    if (turn.status == "queued") {
      // The newer delivery of the message may carry fresher download references.
      for (const auto& attachment : message.attachments) {
        TAVRIN_ASSIGN_OR_RETURN(std::string source, attachment_source_document(message, attachment));
        TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                          "UPDATE channel_attachments SET source_json=?3 WHERE turn_id=?1 AND "
                                          "provider_file_id=?2 AND status='pending'",
                                          turn.id, attachment.provider_file_id, source));
      }
    }
    return AdmissionOutcome::Duplicate;
  }
  TAVRIN_ASSIGN_OR_RETURN(auto earlier, remote_submission_content(conn, conversation_id, message.source_message_id));
  if (earlier) {
    const bool same = earlier->text == message.text && earlier->sender && *earlier->sender == message.sender_id &&
                      message.attachments.empty();
    return same ? AdmissionOutcome::Duplicate : AdmissionOutcome::Conflict;
  }
  return std::nullopt;
}

// The album a message of a media group may join in a known conversation, with what refuses it there.
struct AlbumJoin {
  std::optional<AlbumTurn> latest;
  std::optional<AlbumTurn> open;
  bool error = false;  // the album failed or was closed by this message
};

Result<AlbumJoin> join_album(Connection& conn, const std::optional<std::string>& primary_id,
                             const RemoteMessage& message, std::int64_t now, std::optional<std::string>& reason) {
  AlbumJoin album;
  if (!primary_id || !message.media_group) return album;
  TAVRIN_ASSIGN_OR_RETURN(album.latest, latest_album(conn, *primary_id, message.media_group->id));
  if (album.latest && album.latest->state.media_error) {
    reason = std::string(kAlbumFailedText);
    album.error = true;
  }
  if (album.latest && album_open(*album.latest, now)) {
    album.open = album.latest;
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t files, count_turn_attachments(conn, album.latest->id));
    const auto total = static_cast<std::uint64_t>(files) + message.attachments.size();
    if (total > kFilesPerRequest) {
      reason = std::string(kAlbumTooLargeText);
      TAVRIN_RETURN_IF_ERROR(close_album(conn, album.latest->id, kAlbumTooLargeText));
      album.error = true;
    } else if (reason) {
      TAVRIN_RETURN_IF_ERROR(close_album(conn, album.latest->id, std::string(kAlbumMemberRefusedText) + *reason));
      album.error = true;
    }
  }
  return album;
}

// The turn the message goes into: the open album's, its text appended, or a new queued turn; its id.
Result<std::string> write_turn(Connection& conn, const ChannelConversationRecord& conversation,
                               const std::optional<AlbumTurn>& open_album, const RemoteMessage& message,
                               const std::string& message_json, std::int64_t now) {
  std::string turn_id;
  if (open_album) {
    turn_id = open_album->id;
    TAVRIN_RETURN_IF_ERROR(exec_bound(
        conn,
        "UPDATE channel_turns SET text=CASE WHEN ?2='' THEN text WHEN text='' THEN ?2 ELSE text||char(10)||?2 END,"
        "group_seal_at=min(group_deadline,?3),group_expected_count=COALESCE(group_expected_count,?4) WHERE id=?1",
        turn_id, message.text, now + kAlbumQuietMs,
        message.media_group->expected_count ? std::optional<std::int64_t>(*message.media_group->expected_count)
                                            : std::nullopt));
  } else {
    turn_id = new_uuid_v4();
    std::optional<std::string> metadata;
    if (message.source_metadata) metadata = message.source_metadata->dump();
    const auto& group = message.media_group;
    auto album_time = [&](std::int64_t after) {
      return group ? std::optional<std::int64_t>(now + after) : std::nullopt;
    };
    TAVRIN_RETURN_IF_ERROR(exec_bound(
        conn,
        "INSERT INTO channel_turns (id,conversation_id,seq,origin,submission_key,text,sender,source_timestamp,"
        "source_metadata_json,user_message_id,assistant_message_id,status,accepted_at,media_group_key,group_seal_at,"
        "group_deadline,group_expected_count,discovery_json) SELECT ?1,id,next_turn_seq,'remote',?2,?3,?4,?5,?6,?7,?8,"
        "'queued',?9,?10,?11,?12,?13,?14 FROM channel_conversations WHERE id=?15",
        turn_id, message.source_message_id, message.text, message.sender_id, message.source_timestamp, metadata,
        new_uuid_v4(), new_uuid_v4(), now, group ? std::optional<std::string>(group->id) : std::nullopt,
        album_time(kAlbumQuietMs), album_time(kAlbumWindowMs),
        group && group->expected_count ? std::optional<std::int64_t>(*group->expected_count) : std::nullopt,
        message.discovery_pending ? std::optional<std::string>(message_json) : std::nullopt, conversation.id));
    TAVRIN_RETURN_IF_ERROR(
        exec_bound(conn, "UPDATE channel_conversations SET next_turn_seq=next_turn_seq+1 WHERE id=?1", conversation.id));
  }
  return turn_id;
}

Result<AdmissionResult> admit(Connection& conn, const InboundAdmission& request) {
  const ChannelConversationIdentity& chat = request.conversation;
  RemoteMessage message = request.message;
  const std::int64_t now = request.now;

  TAVRIN_ASSIGN_OR_RETURN(auto primary, find_conversation_by_chat(conn, chat.platform, chat.account_id,
                                                                   chat.external_id));
  const std::optional<std::string> primary_id = primary ? std::optional(primary->id) : std::nullopt;
  TAVRIN_ASSIGN_OR_RETURN(const std::string identity, source_input_identity(message));

  for (const auto& alias : chat.verified_aliases) {
    TAVRIN_ASSIGN_OR_RETURN(auto owner, find_conversation_by_chat(conn, chat.platform, chat.account_id, alias));
    if (owner && (!primary || owner->id != primary->id)) {
      log_warn("channels", "ignored conflicting verified conversation aliases");
      return AdmissionResult{primary_id, AdmissionOutcome::Conflict};
    }
  }

  if (primary) {
    TAVRIN_ASSIGN_OR_RETURN(auto known, known_message_outcome(conn, primary->id, message, identity, now));
    if (known) return AdmissionResult{primary_id, *known};
  }

  TAVRIN_ASSIGN_OR_RETURN(bool refused_before,
                          row_exists(conn,
                                     "SELECT EXISTS(SELECT 1 FROM channel_admission_refusals WHERE "
                                     "platform=?1 AND account_id=?2 AND external_id=?3 AND "
                                     "submission_key=?4 AND expires_at>?5)",
                                     chat.platform, chat.account_id, chat.external_id, message.source_message_id, now));
  if (refused_before) return AdmissionResult{primary_id, AdmissionOutcome::Duplicate};
  if (message.media_group) {
    TAVRIN_ASSIGN_OR_RETURN(bool refused_album, album_refused(conn, chat.platform, chat.account_id, chat.external_id,
                                                              message.media_group->id, now));
    if (refused_album) return AdmissionResult{primary_id, AdmissionOutcome::Refused};
  }

  TAVRIN_ASSIGN_OR_RETURN(bool paused,
                          media_overflow_active(conn, chat.platform, chat.account_id, chat.external_id, now));
  TAVRIN_ASSIGN_OR_RETURN(std::string message_json, remote_message_text(message));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> reason, message_refusal(conn, request, paused, message_json));

  // Albums: only a known conversation has album turns to join.
  TAVRIN_ASSIGN_OR_RETURN(AlbumJoin album, join_album(conn, primary_id, message, now, reason));
  const std::optional<AlbumTurn>& latest = album.latest;
  const std::optional<AlbumTurn>& open_album = album.open;
  const bool album_error = album.error;

  // Only a member joining the open album skips the pending limit (its turn is already counted); one refused
  // there still meets it, and the limit's text then names the refusal.
  if (primary && !(open_album && !album_error)) {
    TAVRIN_ASSIGN_OR_RETURN(PendingTurnCounts pending, count_pending_turns(conn, primary->id));
    if (pending.pending >= 100 || (is_media(message) && pending.with_media >= 10)) reason = std::string(kPendingLimitText);
  }

  if (reason) {
    TAVRIN_ASSIGN_OR_RETURN(auto conversation_id, record_admission_refusal(conn, request, *reason, !album_error));
    return AdmissionResult{conversation_id, AdmissionOutcome::Refused};
  }

  const bool follow_on = !open_album && latest && primary;
  if (follow_on && message.attachments.empty() && message.text.empty() && !message.discovery_pending) {
    TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                      "INSERT INTO channel_source_members (conversation_id,source_message_id,turn_id,"
                                      "input_identity) VALUES (?1,?2,?3,?4)",
                                      primary->id, message.source_message_id, latest->id, identity));
    return AdmissionResult{primary_id, AdmissionOutcome::Admitted};
  }
  if (follow_on) {
    if (!message.source_metadata || !message.source_metadata->is_object()) message.source_metadata = json::object();
    (*message.source_metadata)["channelAlbumFollowOn"] = true;
    TAVRIN_ASSIGN_OR_RETURN(message_json, remote_message_text(message));
  }

  TAVRIN_ASSIGN_OR_RETURN(ChannelConversationRecord conversation,
                          database::app::ensure_channel_conversation(conn, chat, request.seeded_native_thread_id, now));
  TAVRIN_ASSIGN_OR_RETURN(const std::string turn_id, write_turn(conn, conversation, open_album, message, message_json, now));
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                    "INSERT INTO channel_source_members (conversation_id,source_message_id,turn_id,"
                                    "input_identity) VALUES (?1,?2,?3,?4)",
                                    conversation.id, message.source_message_id, turn_id, identity));
  // With its list still to be found, a message's files come later through the turn's discovery. A member
  // joining an open album hands its discovery to the album turn; that turn holds one, so with another
  // already waiting there the member's files are taken as it lists them now.
  bool files_later = message.discovery_pending.has_value();
  if (files_later && open_album) {
    TAVRIN_RETURN_IF_ERROR(
        exec_bound(conn, "UPDATE channel_turns SET discovery_json=?2 WHERE id=?1 AND discovery_json IS NULL", turn_id,
                   message_json));
    files_later = conn.changes() == 1;
  }
  if (!files_later) TAVRIN_RETURN_IF_ERROR(insert_turn_attachments(conn, turn_id, message));
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                    "UPDATE channel_conversations SET last_message_at=max(last_message_at,?2),"
                                    "snapshot_revision=snapshot_revision+1 WHERE id=?1",
                                    conversation.id, now));
  return AdmissionResult{conversation.id, AdmissionOutcome::Admitted};
}

}  // namespace

Result<AdmissionResult> record_inbound_admission(Connection& conn, const InboundAdmission& request) {
  return database::with_immediate_transaction(conn, [&](Connection& c) { return admit(c, request); });
}

Result<std::string> source_input_identity(const RemoteMessage& message) {
  json files = json::array();
  for (const auto& attachment : message.attachments) files.push_back(attachment.provider_file_id);
  const json identity = json::array({message.sender_id, message.text, std::move(files),
                                     message.media_group ? json(message.media_group->id) : json(nullptr),
                                     message.discovery_pending.has_value()});
  try {
    return sha256_hex(byte_view(identity.dump()));
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Status insert_turn_attachments(Connection& conn, std::string_view turn_id, const RemoteMessage& message) {
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t existing, count_turn_attachments(conn, turn_id));
  const auto provider_ordinal = media_index(message);
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const auto& attachment = message.attachments[i];
    std::optional<std::int64_t> declared;
    if (attachment.declared_size &&
        *attachment.declared_size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      declared = static_cast<std::int64_t>(*attachment.declared_size);
    }
    TAVRIN_ASSIGN_OR_RETURN(std::string source, attachment_source_document(message, attachment));
    TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                      "INSERT INTO channel_attachments (id,turn_id,ordinal,provider_ordinal,"
                                      "provider_file_id,filename,advertised_mime,declared_size,kind,source_json) "
                                      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                                      new_uuid_v4(), turn_id, existing + static_cast<std::int64_t>(i), provider_ordinal,
                                      attachment.provider_file_id, attachment.filename, attachment.mime_type, declared,
                                      chat::attachment_kind_name(attachment.kind), source));
  }
  return {};
}

Result<std::optional<std::string>> record_admission_refusal(Connection& conn, const InboundAdmission& request,
                                                            std::string_view reason, bool allow_notice) {
  const ChannelConversationIdentity& chat = request.conversation;
  const RemoteMessage& message = request.message;
  const std::int64_t now = request.now;

  TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                    "DELETE FROM channel_admission_refusals WHERE rowid IN (SELECT rowid FROM "
                                    "channel_admission_refusals WHERE expires_at<=?1 LIMIT 128)",
                                    now));
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                    "INSERT OR IGNORE INTO channel_admission_notices (platform,account_id,external_id) "
                                    "VALUES (?1,?2,?3)",
                                    chat.platform, chat.account_id, chat.external_id));
  TAVRIN_ASSIGN_OR_RETURN(auto rows_stmt, prepare_bound(conn,
                                                        "SELECT count(*) AS n,min(expires_at) AS earliest FROM "
                                                        "channel_admission_refusals WHERE platform=?1 AND "
                                                        "account_id=?2 AND external_id=?3",
                                                        chat.platform, chat.account_id, chat.external_id));
  using Rows = std::pair<std::int64_t, std::optional<std::int64_t>>;
  TAVRIN_ASSIGN_OR_RETURN(auto rows, database::first_row<Rows>(rows_stmt, [](RowReader& r) {
                            return Rows{r.int64("n"), r.optional_int64("earliest")};
                          }));
  if (!rows) return fail("Query returned no rows");
  TAVRIN_ASSIGN_OR_RETURN(auto conversation, find_conversation_by_chat(conn, chat.platform, chat.account_id,
                                                                       chat.external_id));
  const std::optional<std::string> group_key =
      message.media_group ? std::optional<std::string>(message.media_group->id) : std::nullopt;
  if (rows->first >= kRefusalRowsPerChat) {
    TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                      "UPDATE channel_admission_notices SET overflow_until=max(ifnull(overflow_until,0),"
                                      "?4) WHERE platform=?1 AND account_id=?2 AND external_id=?3",
                                      chat.platform, chat.account_id, chat.external_id,
                                      rows->second.value_or(now + kRefusalLifetimeMs)));
  } else {
    TAVRIN_RETURN_IF_ERROR(exec_bound(
        conn,
        "INSERT OR IGNORE INTO channel_admission_refusals (platform,account_id,external_id,submission_key,"
        "conversation_id,reason,received_at,expires_at,media_group_key) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
        chat.platform, chat.account_id, chat.external_id, message.source_message_id,
        conversation ? std::optional<std::string>(conversation->id) : std::nullopt, reason, now,
        now + kRefusalLifetimeMs, group_key));
  }

  TAVRIN_ASSIGN_OR_RETURN(std::int64_t due,
                          single_int(conn,
                                     "SELECT (last_notice_at IS NULL OR last_notice_at<=?4) AND NOT "
                                     "EXISTS(SELECT 1 FROM channel_deliveries d WHERE "
                                     "d.turn_id=n.open_notice_turn_id AND d.status IN "
                                     "('pending','sending','retrying','unknown')) FROM "
                                     "channel_admission_notices n WHERE platform=?1 AND account_id=?2 "
                                     "AND external_id=?3",
                                     chat.platform, chat.account_id, chat.external_id, now - kNoticeIntervalMs));
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                    "UPDATE channel_admission_notices SET refusal_count=min(refusal_count+1,?4),"
                                    "last_reason=?5 WHERE platform=?1 AND account_id=?2 AND external_id=?3",
                                    chat.platform, chat.account_id, chat.external_id, kRefusalCountCeiling, reason));
  if (due == 0 || !allow_notice) {
    return conversation ? std::optional<std::string>(conversation->id) : std::nullopt;
  }

  if (!conversation) {
    TAVRIN_ASSIGN_OR_RETURN(conversation, database::app::ensure_channel_conversation(
                                              conn, chat, request.seeded_native_thread_id, now));
  }
  const std::string turn_id = new_uuid_v4();
  TAVRIN_RETURN_IF_ERROR(exec_bound(
      conn,
      "INSERT INTO channel_turns (id,conversation_id,seq,origin,submission_key,text,sender,user_message_id,"
      "assistant_message_id,status,accepted_at,finished_at,input_kind,error) SELECT ?1,id,next_turn_seq,'remote',"
      "'notice:'||?1,'',?2,?3,?4,'failed',?5,?5,'admission_notice',?6 FROM channel_conversations WHERE id=?7",
      turn_id, message.sender_id, new_uuid_v4(), new_uuid_v4(), now, reason, conversation->id));
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn, "UPDATE channel_conversations SET next_turn_seq=next_turn_seq+1 WHERE id=?1",
                                    conversation->id));
  TAVRIN_ASSIGN_OR_RETURN(auto turn, database::app::read_turn_by_id(conn, turn_id));
  const std::string notice = "I couldn't accept this request. " + std::string(reason);
  const json transcript = {{"id", turn.assistant_message_id},
                           {"role", "assistant"},
                           {"metadata", {{"excludeFromContext", true}}},
                           {"parts", json::array({{{"type", "text"}, {"text", notice}}})}};
  TAVRIN_RETURN_IF_ERROR(database::app::append_channel_message(conn, *conversation, turn, transcript, now));
  TAVRIN_ASSIGN_OR_RETURN(auto chunks, split_channel_message(notice, true, request.message_limit, request.length_unit));
  std::vector<DeliveryChunk> deliveries;
  for (auto& chunk : chunks) deliveries.push_back({std::move(chunk), std::nullopt});
  TAVRIN_RETURN_IF_ERROR(insert_turn_deliveries(conn, *conversation, turn, "reply", deliveries, now));
  TAVRIN_RETURN_IF_ERROR(bump_conversation_snapshot(conn, conversation->id));
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                    "UPDATE channel_admission_notices SET last_notice_at=?4,open_notice_turn_id=?5 "
                                    "WHERE platform=?1 AND account_id=?2 AND external_id=?3",
                                    chat.platform, chat.account_id, chat.external_id, now, turn_id));
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                    "UPDATE channel_admission_refusals SET notice_turn_id=?5,conversation_id=?6 WHERE "
                                    "platform=?1 AND account_id=?2 AND external_id=?3 AND submission_key=?4",
                                    chat.platform, chat.account_id, chat.external_id, message.source_message_id,
                                    turn_id, conversation->id));
  return std::optional<std::string>(conversation->id);
}

}  // namespace tavrin::channels
