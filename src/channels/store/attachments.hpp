// The files that came with channel turns (`channel_attachments`) after admission: the outcome of a
// preparation attempt with its budgets and the 2 GiB storage limit, a conversation's media readiness,
// failing a turn's media, releasing an earlier launch's claims, reading a turn's attachments back, the
// turn's user message with its attachment parts, and clearing saved attachments. Every operation runs on
// the app database's connection thread; those that say "one transaction" open their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/inbound/remote_message.hpp"
#include "core/error.hpp"
#include "database/app/channel_conversations.hpp"

namespace tavrin::channels {

using database::Connection;
using database::app::ChannelAttachmentRecord;
using database::app::ChannelTurnRecord;

// Summed over every row, the prepared files may reach this and not pass it.
inline constexpr std::int64_t kAttachmentStorageLimit = 2147483648;
inline constexpr std::string_view kStorageLimitText =
    "Saved attachments have reached the storage limit. Clear saved attachments in Messaging and try again.";

// What one preparation attempt reports. The quantity passed beside it is the stored byte count for
// Ready and the active milliseconds for RetryCounted and Deferred.
struct ReadyOutcome {
  nlohmann::json document;
};
struct FailedOutcome {
  std::string error;
};
struct RetryCountedOutcome {  // counted; retried with back-off while the budgets last
  std::string error;
};
struct RequeueOutcome {};  // back in the queue, nothing recorded
struct DeferredOutcome {  // not counted; retried at once while the active-time budget lasts
  std::string error;
};
using PreparationOutcome =
    std::variant<ReadyOutcome, FailedOutcome, RetryCountedOutcome, RequeueOutcome, DeferredOutcome>;

enum class TurnMediaState { NoTurn, Waiting, Runnable, MediaFailed, Running };

// The wait before an attachment put back in the queue is due again, and the step of the counted back-off.
inline constexpr std::chrono::milliseconds kAttachmentRetryStep{10'000};

// One transaction. True when the attachment is (or already was) ready with this document; a lost
// claim, a cancelled preparation and an outcome over the storage limit answer false. An attachment put
// back is due `retry_step` from `now`, after a counted failure that times the failures so far.
[[nodiscard]] Result<bool> store_prepared_attachment(Connection& conn, std::string_view attachment_id,
                                                     std::string_view launch_id, const PreparationOutcome& outcome,
                                                     std::int64_t quantity, std::int64_t now, bool still_active,
                                                     std::chrono::milliseconds retry_step = kAttachmentRetryStep);
struct AttachmentClaim {
  std::string turn_id;
  std::string conversation_id;
  std::string thread_id;
  RemoteMessage message;
  chat::RemoteAttachment attachment;
  std::int64_t active_ms = 0;  // preparation time already spent
};

// At most two pending attachments of the conversation's workable queued turns, by turn seq then ordinal.
[[nodiscard]] Result<std::vector<std::string>> due_attachment_ids(Connection& conn, std::string_view conversation_id,
                                                                  std::int64_t now);
// One transaction: the due attachment becomes this launch's preparation; none when it is not due.
[[nodiscard]] Result<std::optional<AttachmentClaim>> claim_attachment_for_preparation(Connection& conn,
                                                                                      std::string_view attachment_id,
                                                                                      std::string_view launch_id,
                                                                                      std::int64_t now);
// After the stored copy was removed: forgets a cleared row's prepared data. Answers the rows changed.
[[nodiscard]] Result<std::int64_t> reset_cleared_attachment(Connection& conn, std::string_view attachment_id);

// Of the conversation's first queued or running turn.
[[nodiscard]] Result<TurnMediaState> queued_turn_media_state(Connection& conn, std::string_view conversation_id);
// One transaction; only a queued turn changes.
[[nodiscard]] Status fail_turn_media(Connection& conn, std::string_view turn_id, std::string_view error);
// Inside the caller's transaction. Without the whole-turn flag the turn keeps running with its text and a
// failed placeholder attachment that shows why.
[[nodiscard]] Status fail_attachment_discovery(Connection& conn, std::string_view turn_id, std::string_view error,
                                               bool whole_turn);
// Releases the preparations other launches left; answers how many.
[[nodiscard]] Result<std::int64_t> recover_interrupted_preparations(Connection& conn, std::string_view launch_id);
[[nodiscard]] Result<std::vector<ChannelAttachmentRecord>> list_turn_attachments(Connection& conn,
                                                                                 std::string_view turn_id);
[[nodiscard]] Result<ChannelTurnRecord> get_channel_turn(Connection& conn, std::string_view turn_id);

struct AttachmentStorageUsage {
  std::int64_t total = 0;
  std::int64_t conversation = 0;  // 0 when no conversation was asked for
  friend bool operator==(const AttachmentStorageUsage&, const AttachmentStorageUsage&) = default;
};
[[nodiscard]] Result<AttachmentStorageUsage> attachment_storage_totals(Connection& conn,
                                                                       const std::optional<std::string>& conversation_id);

// ---- The turn's user message ------------------------------------------------------------------------

// The transcript message of a starting turn: its text part, then one attachment part per row with the
// prepared data, each extracted text cut to the turn's share of 12,000 bytes.
[[nodiscard]] Result<nlohmann::json> build_turn_user_message(Connection& conn, const ChannelTurnRecord& turn);
// The reply when a turn's attachments gave nothing usable.
std::string turn_media_failure_text(bool no_speech, const std::vector<ChannelAttachmentRecord>& attachments);

// ---- Clearing ---------------------------------------------------------------------------------------

struct ClearedAttachment {
  std::string attachment_id;
  std::string thread_id;
  std::vector<std::string> paths;  // sorted, no duplicates
  friend bool operator==(const ClearedAttachment&, const ClearedAttachment&) = default;
};
struct ConversationAttachmentFiles {
  std::string thread_id;
  std::vector<std::string> paths;  // row and document order, duplicates kept
  // Every attachment row of the conversation, prepared or not, in id order: the files the preparation
  // writes are named after these.
  std::vector<std::string> attachment_ids{};
  friend bool operator==(const ConversationAttachmentFiles&, const ConversationAttachmentFiles&) = default;
};

// One transaction: marks the conversation's prepared attachments of finished turns (with
// `cancelled_only`, of cancelled turns only) cleared and strips their file data from the transcript.
// The caller deletes the listed files and then resets the rows.
[[nodiscard]] Result<std::vector<ClearedAttachment>> clear_conversation_attachments(Connection& conn,
                                                                                   std::string_view conversation_id,
                                                                                   bool cancelled_only);
// Every file a prepared attachment still names, whatever its status (the storage cleanup keeps these),
// with the ids of all the conversation's attachments (the cleanup deletes only files named after them).
[[nodiscard]] Result<std::vector<ConversationAttachmentFiles>> list_referenced_attachment_files(Connection& conn);

}  // namespace tavrin::channels
