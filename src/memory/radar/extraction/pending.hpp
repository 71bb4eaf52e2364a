// Which cached threads and events still need the to-do model: new, changed, failed long enough ago, or
// last read by an older prompt; the skip rules that spare the model list mail, automated mail, calendar
// mail, muted and learned-skip senders and empty sources; and the pass status kept in radar_meta. All
// of it runs on the memory database's connection thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "database/connection.hpp"
#include "memory/radar/extraction/learning_profile.hpp"

namespace tavrin::memory::radar::extraction {

inline constexpr int kPromptVersion = 2;

struct PendingMessage {
  std::string from_email;
  std::string subject;
  std::string text;  // the first 2,000 characters of the body, else of the snippet
  std::optional<std::string> calendar_method;
  std::int64_t text_length = 0;
  bool is_from_me = false;
  bool is_list_mail = false;
  bool is_empty = false;
};

struct PendingSource {
  std::string kind;  // "thread" or "event"
  std::string id;
  std::string content_hash;
  std::vector<PendingMessage> messages;  // a thread's, oldest first
  bool event_empty = false;
  std::int64_t newest = 0;  // a thread's last message time
};

// Threads by their newest message, newest first (equal times by id), then events by start.
[[nodiscard]] Result<std::vector<PendingSource>> compute_pending_sources(database::Connection& conn, std::int64_t now_ms);

// The thread's content hash: SHA-256 hex of the compact JSON array of [id, subject, internal_date,
// from_email, text, text_length] per message.
[[nodiscard]] std::string thread_content_hash(const std::vector<std::pair<std::string, std::int64_t>>& ids_and_dates,
                                              const std::vector<PendingMessage>& messages);

[[nodiscard]] bool sender_has_accepted(const LearningProfile& profile, std::string_view address);
// "list_mail", "no_reply", "calendar_mail", "muted", "learned_skip", "empty", or none.
[[nodiscard]] std::optional<std::string> todo_skip_reason(const PendingSource& source, const LearningProfile& profile);

// todos.last_extract_at = now; todos.last_extract_error = the error, or removed without one.
[[nodiscard]] Status record_extraction_status(database::Connection& conn, std::int64_t now_ms,
                                              const std::optional<std::string>& error);
// Writes todos.pending_sources {"threads":T,"events":E}; answers T (mail on) + E (calendar on).
[[nodiscard]] Result<std::uint64_t> store_pending_counts(database::Connection& conn, std::int64_t now_ms, bool mail,
                                                         bool calendar);

}  // namespace tavrin::memory::radar::extraction
