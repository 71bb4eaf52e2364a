#include "memory/radar/extraction/keys.hpp"

#include <array>
#include <vector>

#include "core/text.hpp"
#include "memory/radar/extraction/learning_profile.hpp"
#include "memory/radar/extraction/render.hpp"
#include "memory/radar/todos/store.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

bool alnum_ascii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A word without non-alphanumeric characters at either end (ASCII letters and digits count, and any
// character beyond ASCII, which the title's letters may be).
std::string_view core_of(std::string_view word) {
  auto keep = [](char c) { return alnum_ascii(c) || static_cast<unsigned char>(c) >= 0x80; };
  while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
  while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
  return word;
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
      std::string_view rest = core.substr(prefix.size());
      while (!rest.empty() && !alnum_ascii(rest.front()) && static_cast<unsigned char>(rest.front()) < 0x80) {
        rest.remove_prefix(1);
      }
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
    subject = counterparty + "#" + (number ? *number : due_day_text(due_at, zone));
  } else {
    subject = todos::normalize_todo_text(title);
  }
  return std::string(kind) + "|" + subject + "|" + counterparty + "|" + trimmed_lower(amount);
}

}  // namespace tavrin::memory::radar::extraction
