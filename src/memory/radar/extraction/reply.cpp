#include "memory/radar/extraction/reply.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "memory/radar/extraction/learning_profile.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxTitleChars = 80;
constexpr std::size_t kMaxEvidenceChars = 200;
constexpr double kMinConfidence = 0.4;
constexpr std::int64_t kDayMillis = 86'400'000;

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string_view strip_fence(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.size() >= 3 && text.starts_with("```")) {
    text.remove_prefix(3);
    if (text.size() > 3 && text.starts_with("json")) text.remove_prefix(4);
  }
  if (text.size() >= 3 && text.ends_with("```")) text.remove_suffix(3);
  return trim_unicode_space(text);
}

// Tracks whether a character lies inside a JSON string; `inside` answers true for the quotes too.
struct StringScan {
  bool in_string = false;
  bool escaped = false;
  bool inside(char c) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      return true;
    }
    if (c == '"') in_string = true;
    return in_string;
  }
};

Result<json> parse_array(std::string_view slice) {
  if (json_text_deeper_than(slice, kMaxReplyDepth)) {
    return std::unexpected(Error("parse model JSON: nesting deeper than " + std::to_string(kMaxReplyDepth) + " levels"));
  }
  Result<json> parsed = parse_json(slice);
  if (!parsed) return std::unexpected(Error("parse model JSON: " + parsed.error().message()));
  if (!parsed->is_array()) return std::unexpected(Error("parse model JSON: not an array"));
  return parsed;
}

// The slice from the first "[" to the "]" closing it; or, cut off, the complete element objects before
// the cut closed again; or none.
Result<json> find_array(std::string_view text) {
  const std::size_t start = text.find('[');
  if (start == std::string_view::npos) return std::unexpected(Error(std::string(kNoJsonArray)));
  StringScan strings;
  int depth = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (strings.inside(c)) continue;
    if (c == '[') ++depth;
    if (c == ']' && --depth == 0) return parse_array(text.substr(start, i - start + 1));
  }

  strings = StringScan{};
  depth = 0;
  std::optional<std::size_t> last_element_end;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (strings.inside(c)) continue;
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
      if (c == '}' && depth == 1) last_element_end = i + 1;
    }
  }
  if (!last_element_end) return std::unexpected(Error(std::string(kNoJsonArray)));
  return parse_array(std::string(text.substr(start, *last_element_end - start)) + "]");
}

std::optional<std::string> trimmed_text(const json& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  std::string_view text = trim_unicode_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

bool flag(const json& element, const char* key) {
  auto it = element.find(key);
  return it != element.end() && it->is_boolean() && it->get<bool>();
}

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Days since 1970-01-01 of a proleptic Gregorian date; none for an impossible one.
std::optional<std::int64_t> civil_days(int y, int m, int d) {
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kMonthDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

// "YYYY-MM-DD" exactly.
std::optional<std::int64_t> day_of(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!digits(text.substr(0, 4)) || !digits(text.substr(5, 2)) || !digits(text.substr(8, 2))) return std::nullopt;
  return civil_days(std::stoi(std::string(text.substr(0, 4))), std::stoi(std::string(text.substr(5, 2))),
                    std::stoi(std::string(text.substr(8, 2))));
}

struct Due {
  std::int64_t at = 0;
  bool all_day = false;
};

std::optional<Due> parse_due(const std::string& text, const LocalZone& zone) {
  if (auto day = day_of(text)) {
    auto at = zone.local_to_utc_ms(*day * kDayMillis);
    if (!at) return std::nullopt;
    return Due{*at, true};
  }
  if (text.size() > 16) {
    if (auto instant = parse_rfc3339_ms(text)) return Due{*instant, false};
  }
  std::string wall = text;
  std::replace(wall.begin(), wall.end(), ' ', 'T');
  if (wall.size() != 16 || wall[10] != 'T' || wall[13] != ':') return std::nullopt;
  auto day = day_of(std::string_view(wall).substr(0, 10));
  const std::string_view hh = std::string_view(wall).substr(11, 2);
  const std::string_view mm = std::string_view(wall).substr(14, 2);
  if (!day || !digits(hh) || !digits(mm)) return std::nullopt;
  const int hours = std::stoi(std::string(hh));
  const int minutes = std::stoi(std::string(mm));
  if (hours > 23 || minutes > 59) return std::nullopt;
  auto at = zone.local_to_utc_ms(*day * kDayMillis + (hours * 60 + minutes) * 60'000LL);
  if (!at) return std::nullopt;
  return Due{*at, false};
}

}  // namespace

std::optional<TodoKind> parse_todo_kind(std::string_view word) {
  if (word == "commitment") return TodoKind::commitment;
  if (word == "ask") return TodoKind::ask;
  if (word == "bill") return TodoKind::bill;
  if (word == "deadline") return TodoKind::deadline;
  if (word == "manual") return TodoKind::manual;
  return std::nullopt;
}

std::string_view todo_kind_text(TodoKind kind) {
  switch (kind) {
    case TodoKind::commitment: return "commitment";
    case TodoKind::ask: return "ask";
    case TodoKind::bill: return "bill";
    case TodoKind::deadline: return "deadline";
    case TodoKind::manual: break;
  }
  return "manual";
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < text.size() && chars < max_chars; ++chars) {
    std::size_t length = 1;
    if (!decode_utf8_at(text, pos, length) || length == 0) length = 1;
    pos += length;
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

std::string normalize_evidence_text(std::string_view text) { return unicode_lowercase(collapse_whitespace(text), true); }

bool evidence_in_source(std::string_view evidence, std::string_view source) {
  const std::string needle = normalize_evidence_text(evidence);
  if (needle.empty()) return false;
  return normalize_evidence_text(source).find(needle) != std::string::npos;
}

std::optional<TodoCandidate> parse_todo_candidate(const json& element, const LocalZone& zone) {
  if (!element.is_object()) return std::nullopt;
  TodoCandidate candidate;
  candidate.fulfilled = flag(element, "fulfilled");
  auto type = element.find("type");
  if (type == element.end() || !type->is_string()) return std::nullopt;
  std::optional<TodoKind> kind = parse_todo_kind(type->get_ref<const std::string&>());
  if (!kind || *kind == TodoKind::manual) return std::nullopt;
  candidate.kind = *kind;
  auto confidence = element.find("confidence");
  if (confidence != element.end() && confidence->is_number()) candidate.confidence = confidence->get<double>();
  candidate.confidence = std::clamp(candidate.confidence, 0.0, 1.0);
  if (candidate.confidence < kMinConfidence && !candidate.fulfilled) return std::nullopt;

  auto title = element.find("title");
  if (title == element.end() || !title->is_string()) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(title->get_ref<const std::string&>());
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::nullopt;
  candidate.title = first_chars(trimmed, kMaxTitleChars);

  auto date = element.find("date");
  if (date != element.end() && date->is_string() && !trim_ascii_space(date->get_ref<const std::string&>()).empty()) {
    if (std::optional<Due> due = parse_due(date->get<std::string>(), zone)) {
      candidate.due_at = due->at;
      candidate.due_all_day = due->all_day;
    }
  }
  candidate.date_inferred = flag(element, "date_inferred");
  candidate.person = trimmed_text(element, "person");
  candidate.amount = trimmed_text(element, "amount");
  if (auto email = trimmed_text(element, "person_email")) candidate.person_email = unicode_lowercase(*email, true);
  if (auto evidence = trimmed_text(element, "evidence")) candidate.evidence = first_chars(*evidence, kMaxEvidenceChars);
  return candidate;
}

Result<ParsedTodoReply> parse_todo_reply(std::string_view reply, std::string_view source, const LocalZone& zone) {
  TAVRIN_ASSIGN_OR_RETURN(json array, find_array(strip_fence(reply)));
  ParsedTodoReply parsed;
  try {
    parsed.raw_json = array.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    parsed.raw_json = "[]";
  }
  for (const json& element : array) {
    std::optional<TodoCandidate> candidate = parse_todo_candidate(element, zone);
    if (candidate && candidate->evidence && evidence_in_source(*candidate->evidence, source)) {
      parsed.candidates.push_back(std::move(*candidate));
    }
  }
  return parsed;
}

}  // namespace tavrin::memory::radar::extraction
