#include "memory/radar/extraction/keys.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.hpp"
#include "memory/radar/extraction/learning_profile.hpp"
#include "memory/radar/extraction/render.hpp"
#include "memory/radar/todos/store.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

// Whether the character at `pos` is a letter or a digit (by Unicode rules); its byte length in `length`.
// A byte that starts no UTF-8 character counts as neither.
bool alnum_at(std::string_view text, std::size_t pos, std::size_t& length) {
  length = 1;
  const std::optional<char32_t> c = decode_utf8_at(text, pos, length);
  if (!c || length == 0) {
    length = 1;
    return false;
  }
  return is_unicode_alphanumeric(*c);
}

// `text` without its leading characters that are no letter or digit.
std::string_view drop_leading_non_alnum(std::string_view text) {
  std::size_t length = 1;
  while (!text.empty() && !alnum_at(text, 0, length)) text.remove_prefix(std::min(length, text.size()));
  return text;
}

// A word without the characters that are no letter or digit at either end (typographic quotes and dashes
// included, so that a reworded title keeps its number).
std::string_view core_of(std::string_view word) {
  word = drop_leading_non_alnum(word);
  std::size_t end = 0;
  for (std::size_t pos = 0, length = 1; pos < word.size(); pos += length) {
    if (alnum_at(word, pos, length)) end = pos + length;
  }
  return word.substr(0, end);
}

bool has_digit(std::string_view text) {
  for (char c : text) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (word == w) return true;
  }
  return false;
}

std::vector<std::string> lower_words(std::string_view title) {
  std::vector<std::string> words;
  std::string collapsed = collapse_whitespace(title);
  std::size_t start = 0;
  while (start <= collapsed.size() && !collapsed.empty()) {
    std::size_t end = collapsed.find(' ', start);
    if (end == std::string::npos) end = collapsed.size();
    words.push_back(unicode_lowercase(std::string_view(collapsed).substr(start, end - start), true));
    start = end + 1;
    if (end == collapsed.size()) break;
  }
  return words;
}

// Trimmed of Unicode white space and lower-cased; empty when absent.
std::string trimmed_lower(const std::optional<std::string>& text) {
  return text ? unicode_lowercase(trim_unicode_space(*text), true) : std::string();
}

}  // namespace

std::optional<std::string> bill_document_number(std::string_view title) {
  const std::vector<std::string> words = lower_words(title);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view core = core_of(words[i]);
    if (core.empty() || !has_digit(core)) continue;
    for (std::string_view prefix : {"invoice", "inv", "bill", "receipt", "statement"}) {
      if (!core.starts_with(prefix)) continue;
      const std::string_view rest = drop_leading_non_alnum(core.substr(prefix.size()));
      if (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') return std::string(rest);
    }
    bool mark = words[i].starts_with('#');
    std::optional<bool> accepted;
    for (std::size_t back = i; back-- > 0 && !accepted;) {
      const std::string_view earlier = core_of(words[back]);
      if (earlier.empty()) {
        mark = mark || words[back].find('#') != std::string::npos;
        continue;
      }
      if (one_of(earlier, {"invoice", "receipt", "statement", "bill", "inv"})) {
        accepted = true;
      } else if (mark) {
        accepted = !one_of(earlier, {"account", "accounts", "acct", "customer", "membership", "client", "member",
                                     "policy", "card", "ref", "reference"});
      } else if (one_of(earlier, {"no", "nos", "num", "number"})) {
        mark = true;
      } else {
        accepted = false;
      }
    }
    if (accepted.value_or(mark)) return std::string(core);
  }
  return std::nullopt;
}

std::string todo_dedup_key(std::string_view kind, std::string_view title, const std::optional<std::string>& person,
                           const std::optional<std::string>& person_email, const std::optional<std::string>& amount,
                           std::optional<std::int64_t> due_at, const LocalZone& zone) {
  std::string counterparty = trimmed_lower(person_email);
  if (counterparty.empty() && person && !trim_unicode_space(*person).empty()) {
    counterparty = todos::normalize_todo_text(*person);
  }
  std::string subject;
  if (kind == "bill" && !counterparty.empty()) {
    std::optional<std::string> number = bill_document_number(title);
    subject = counterparty + "#" + (number ? *number : due_date_text(due_at, zone));
  } else {
    subject = todos::normalize_todo_text(title);
  }
  return std::string(kind) + "|" + subject + "|" + counterparty + "|" + trimmed_lower(amount);
}

}  // namespace tavrin::memory::radar::extraction
