// Reading the to-do model's reply: the one JSON array in it (fenced, inside prose or cut off), each
// element validated into a TodoCandidate, and only candidates whose evidence quote occurs in the source
// text the model was shown. The reply is shaped by untrusted mail, so nesting is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "memory/radar/extraction/local_zone.hpp"

namespace tavrin::memory::radar::extraction {

inline constexpr int kMaxReplyDepth = 128;
inline constexpr std::string_view kNoJsonArray = "model reply did not contain a JSON array";

enum class TodoKind { commitment, ask, bill, deadline, manual };
[[nodiscard]] std::optional<TodoKind> parse_todo_kind(std::string_view word);
[[nodiscard]] std::string_view todo_kind_text(TodoKind kind);

struct TodoCandidate {
  std::string title;
  TodoKind kind = TodoKind::ask;
  std::optional<std::int64_t> due_at;
  bool due_all_day = false;
  bool date_inferred = false;
  std::optional<std::string> person;
  std::optional<std::string> person_email;
  std::optional<std::string> amount;
  std::optional<std::string> evidence;
  double confidence = 0.5;
  bool fulfilled = false;
  friend bool operator==(const TodoCandidate&, const TodoCandidate&) = default;
};

struct ParsedTodoReply {
  std::string raw_json;  // the array, compact
  std::vector<TodoCandidate> candidates;
};

// Errors: kNoJsonArray, or "parse model JSON: " and the reader's detail.
[[nodiscard]] Result<ParsedTodoReply> parse_todo_reply(std::string_view reply, std::string_view source,
                                                       const LocalZone& zone);
[[nodiscard]] std::optional<TodoCandidate> parse_todo_candidate(const nlohmann::json& element, const LocalZone& zone);

// Both split on white space, joined by one blank and lower-cased; a non-empty evidence found inside.
[[nodiscard]] bool evidence_in_source(std::string_view evidence, std::string_view source);
[[nodiscard]] std::string normalize_evidence_text(std::string_view text);

// The first `max_chars` characters (Unicode scalar values).
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t max_chars);

}  // namespace tavrin::memory::radar::extraction
