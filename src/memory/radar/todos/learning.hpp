// The Radar to-do learning store: the user's reviews of suggested to-dos, their later corrections and
// undo, the per-sender preferences, and the reads the Radar commands build their answers from. Every
// operation taking a Connection runs on the memory database's connection thread; the three decisions
// (preference, correction, undo) are each one transaction that commits whole or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "database/connection.hpp"
#include "memory/radar/account_epochs.hpp"

namespace tavrin::memory::radar::todos {

inline constexpr std::string_view kPreferencesAccountChanged = "The Google account changed; reopen Radar preferences";
inline constexpr std::string_view kPreferenceExists = "A preference already exists for this sender";
inline constexpr std::string_view kHistoryAccountChanged = "The Google account changed; reopen review history";
inline constexpr std::string_view kReviewChanged = "This review changed or expired; refresh and try again";
inline constexpr std::string_view kNoSenderToMute = "This review has no sender to mute";
inline constexpr std::string_view kInvalidSenderEmail = "Enter a valid sender email address";

// A refusal raised inside a database call travels as the binding's invalid-parameter-name error, whose
// text is "Invalid parameter name: " and the refusal.
[[nodiscard]] Error radar_refusal(std::string_view text);
// The refusal text such an error carries (looking through added context), if it is one.
[[nodiscard]] std::optional<std::string> refusal_text(const Error& error);

struct SenderPreferenceRow {
  std::string sender_email;
  std::string mode;
  std::int64_t created_at = 0;
};

struct ReviewHistoryRow {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::string> sender;
  std::string feedback;
  std::int64_t at = 0;
  std::int64_t revision = 0;
  std::optional<std::int64_t> corrected_at;
};

// The last row of a history page; the next page starts strictly after it (at, then id, descending).
struct RadarFeedbackCursor {
  std::int64_t at = 0;
  std::int64_t id = 0;
};

struct TodoSummaryRow {
  std::string id;
  std::string kind;
  std::string status;
  std::optional<std::string> source_kind;
  std::optional<std::int64_t> due_at;
  std::optional<std::int64_t> snoozed_until;
};

// The reviewed to-do and the other to-dos an undone mute returned to "suggested".
struct UndoneSenderMute {
  std::string todo_id;
  std::vector<std::string> reopened;
};

struct LearnedSender {
  std::string email;
  std::uint32_t accepted = 0;
  std::uint32_t dismissed = 0;
  std::string effect;  // "skip", "more" or "fewer"
};

// Sets, changes or removes (no mode) the user's preference for `sender`; `previous` is the address the
// edited preference had. `epochs` are those the preferences answer was built with, compared with those of
// `accounts` now. Answers the ids of the suggestions a new mute dismissed.
[[nodiscard]] Result<std::vector<std::string>> set_sender_preference(database::Connection& conn,
                                                                     std::string_view sender,
                                                                     std::optional<std::string_view> mode,
                                                                     std::optional<std::string_view> previous,
                                                                     std::optional<AccountEpochs> epochs,
                                                                     const integrations::google::GoogleServiceGenerations* accounts,
                                                                     std::int64_t now_ms);

// Rewrites review `feedback_id`, seen at `revision`, to `action` ("accept" or "dismiss") with `reason`,
// keeping a "correction" row of what it was, unless the epochs of `accounts` moved from `epochs`. Answers
// the ids of suggestions a new mute dismissed.
[[nodiscard]] Result<std::vector<std::string>> correct_review_feedback(database::Connection& conn,
                                                                       std::int64_t feedback_id, std::int64_t revision,
                                                                       std::string_view action,
                                                                       std::optional<std::string_view> reason,
                                                                       AccountEpochs epochs,
                                                                       const integrations::google::GoogleServiceGenerations* accounts,
                                                                       std::int64_t now_ms);

// Undoes an uncorrected "never_from_sender" dismissal and the mute it made; none when there is no such
// review (already undone, corrected, or another kind).
[[nodiscard]] Result<std::optional<UndoneSenderMute>> undo_review_sender_mute(database::Connection& conn,
                                                                              std::int64_t feedback_id,
                                                                              std::int64_t now_ms);

// At most 21 reviews since `window_start`, newest first, after `cursor`; `search` is already trimmed and
// lower-cased (empty: no filter).
[[nodiscard]] Result<std::vector<ReviewHistoryRow>> select_review_history(database::Connection& conn,
                                                                          std::int64_t window_start,
                                                                          bool include_accepted,
                                                                          std::optional<RadarFeedbackCursor> cursor,
                                                                          std::string_view search);

[[nodiscard]] Result<std::vector<SenderPreferenceRow>> list_sender_preferences(database::Connection& conn);
[[nodiscard]] Result<std::unordered_set<std::string>> suggested_todo_ids(database::Connection& conn);
[[nodiscard]] Result<std::vector<TodoSummaryRow>> todo_summary_rows(database::Connection& conn);

// A sender address without Unicode white space at its ends, lower-cased by Unicode rules.
[[nodiscard]] std::string sender_normal_form(std::string_view text);

// An address as typed in its normal form (Unicode-trimmed and lower-cased), or the plain refusal
// kInvalidSenderEmail.
[[nodiscard]] Result<std::string> normalize_sender_email(std::string_view text);

// What the reviews of one sender teach: none for a sender with an explicit preference (`explicit_senders`
// holds normal forms), too few reviews, or a mixed record.
[[nodiscard]] std::optional<LearnedSender> learned_sender(std::string_view email, std::uint32_t accepted,
                                                          std::uint32_t dismissed,
                                                          const std::unordered_set<std::string>& explicit_senders);

// The answer of the review history from up to 21 rows: the first 20, and a cursor from the 20th when a
// 21st came back.
[[nodiscard]] std::string review_history_page_json(std::span<const ReviewHistoryRow> rows, AccountEpochs epochs);
[[nodiscard]] std::string sender_preferences_json(std::span<const SenderPreferenceRow> preferences,
                                                  std::span<const LearnedSender> learned, AccountEpochs epochs);
[[nodiscard]] nlohmann::json todo_summary_json(const TodoSummaryRow& row);

}  // namespace tavrin::memory::radar::todos
