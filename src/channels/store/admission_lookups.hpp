// The small questions the admission transaction asks of the channel tables: pending requests, album
// turns and their state, standing refusals and media pauses, saved bytes, an album's files and what an
// earlier remote turn with the same submission key said. Each is one read on the transaction's own
// connection, so it sees the transaction's earlier writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::channels {

using database::Connection;

struct PendingTurnCounts {
  std::int64_t pending = 0;     // queued or running
  std::int64_t with_media = 0;  // of those, with an attachment row, an open discovery or an album key
  friend bool operator==(const PendingTurnCounts&, const PendingTurnCounts&) = default;
};

struct AlbumTurnState {
  std::string status;
  std::optional<std::int64_t> group_seal_at;
  std::optional<std::string> media_error;
  std::optional<std::int64_t> group_expected_count;
  std::optional<std::int64_t> group_deadline;
  friend bool operator==(const AlbumTurnState&, const AlbumTurnState&) = default;
};

struct RemoteSubmissionContent {
  std::string text;
  std::optional<std::string> sender;
  friend bool operator==(const RemoteSubmissionContent&, const RemoteSubmissionContent&) = default;
};

[[nodiscard]] Result<PendingTurnCounts> count_pending_turns(Connection& conn, std::string_view conversation_id);
// The newest turn of the album; none when the conversation has none.
[[nodiscard]] Result<std::optional<std::string>> latest_album_turn(Connection& conn, std::string_view conversation_id,
                                                                   std::string_view media_group_key);
// No row is "Query returned no rows".
[[nodiscard]] Result<AlbumTurnState> album_turn_state(Connection& conn, std::string_view turn_id);
// Refusals and pauses end at the first admission after their time.
[[nodiscard]] Result<bool> album_refused(Connection& conn, std::string_view platform, std::string_view account_id,
                                         std::string_view external_id, std::string_view media_group_key,
                                         std::int64_t now);
[[nodiscard]] Result<bool> media_overflow_active(Connection& conn, std::string_view platform,
                                                 std::string_view account_id, std::string_view external_id,
                                                 std::int64_t now);
[[nodiscard]] Result<std::int64_t> total_stored_bytes(Connection& conn);
[[nodiscard]] Result<std::int64_t> count_turn_attachments(Connection& conn, std::string_view turn_id);
// Of the conversation's remote turn with that key; a desktop turn's key is another space.
[[nodiscard]] Result<std::optional<RemoteSubmissionContent>> remote_submission_content(
    Connection& conn, std::string_view conversation_id, std::string_view submission_key);

}  // namespace tavrin::channels
