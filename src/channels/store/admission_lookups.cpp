#include "channels/store/admission_lookups.hpp"

#include "channels/store/single_value.hpp"
#include "database/app/bound_statement.hpp"
#include "database/row_reader.hpp"

namespace tavrin::channels {
namespace {

using database::RowReader;
using database::app::prepare_bound;

}  // namespace

Result<PendingTurnCounts> count_pending_turns(Connection& conn, std::string_view conversation_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT COUNT(*),COALESCE(SUM(EXISTS(SELECT 1 FROM "
                                                   "channel_attachments a WHERE a.turn_id=t.id) OR discovery_json IS "
                                                   "NOT NULL OR media_group_key IS NOT NULL),0) FROM channel_turns t "
                                                   "WHERE conversation_id=?1 AND status IN ('queued','running')",
                                                   conversation_id));
  TAVRIN_ASSIGN_OR_RETURN(auto counts, database::first_row<PendingTurnCounts>(stmt, [](RowReader& r) {
                            return PendingTurnCounts{r.int64(0), r.int64(1)};
                          }));
  return counts.value_or(PendingTurnCounts{});
}

Result<std::optional<std::string>> latest_album_turn(Connection& conn, std::string_view conversation_id,
                                                     std::string_view media_group_key) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT id FROM channel_turns WHERE conversation_id=?1 AND "
                                                   "media_group_key=?2 ORDER BY seq DESC LIMIT 1",
                                                   conversation_id, media_group_key));
  return database::first_row<std::string>(stmt, [](RowReader& r) { return r.text(0); });
}

Result<AlbumTurnState> album_turn_state(Connection& conn, std::string_view turn_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT status,group_seal_at,media_error,group_expected_count,"
                                                   "group_deadline FROM channel_turns WHERE id=?1",
                                                   turn_id));
  TAVRIN_ASSIGN_OR_RETURN(auto state, database::first_row<AlbumTurnState>(stmt, [](RowReader& r) {
                            return AlbumTurnState{r.text("status"), r.optional_int64("group_seal_at"),
                                                  r.optional_text("media_error"),
                                                  r.optional_int64("group_expected_count"),
                                                  r.optional_int64("group_deadline")};
                          }));
  if (!state) return fail("Query returned no rows");
  return std::move(*state);
}

Result<bool> album_refused(Connection& conn, std::string_view platform, std::string_view account_id,
                           std::string_view external_id, std::string_view media_group_key, std::int64_t now) {
  return row_exists(conn,
                    "SELECT EXISTS(SELECT 1 FROM channel_admission_refusals WHERE platform=?1 AND "
                    "account_id=?2 AND external_id=?3 AND media_group_key=?4 AND expires_at>?5)",
                    platform, account_id, external_id, media_group_key, now);
}

Result<bool> media_overflow_active(Connection& conn, std::string_view platform, std::string_view account_id,
                                   std::string_view external_id, std::int64_t now) {
  return row_exists(conn,
                    "SELECT EXISTS(SELECT 1 FROM channel_admission_notices WHERE platform=?1 AND "
                    "account_id=?2 AND external_id=?3 AND overflow_until>?4)",
                    platform, account_id, external_id, now);
}

Result<std::int64_t> total_stored_bytes(Connection& conn) {
  return single_int(conn, "SELECT COALESCE(SUM(stored_bytes),0) FROM channel_attachments");
}

Result<std::int64_t> count_turn_attachments(Connection& conn, std::string_view turn_id) {
  return single_int(conn, "SELECT COUNT(*) FROM channel_attachments WHERE turn_id=?1", turn_id);
}

Result<std::optional<RemoteSubmissionContent>> remote_submission_content(Connection& conn,
                                                                         std::string_view conversation_id,
                                                                         std::string_view submission_key) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT text,sender FROM channel_turns WHERE conversation_id=?1 "
                                                   "AND origin='remote' AND submission_key=?2",
                                                   conversation_id, submission_key));
  return database::first_row<RemoteSubmissionContent>(stmt, [](RowReader& r) {
    return RemoteSubmissionContent{r.text("text"), r.optional_text("sender")};
  });
}

}  // namespace tavrin::channels
