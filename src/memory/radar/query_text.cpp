#include "memory/radar/query_text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavrin::memory::radar {
namespace {

// glibc's C.UTF-8 locale carries the Unicode character classes.
locale_t utf8_ctype() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

bool is_prefix_word(std::string_view word) {
  if (word.size() < 3) return false;
  for (std::size_t i = 0; i < word.size();) {
    std::size_t length = 1;
    std::optional<char32_t> c = decode_utf8_at(word, i, length);
    if (!c) return false;
    bool alnum = *c < 0x80 ? std::isalnum(static_cast<unsigned char>(*c)) != 0
                           : utf8_ctype() && iswalnum_l(static_cast<wint_t>(*c), utf8_ctype()) != 0;
    if (!alnum && *c != '-' && *c != '_') return false;
    i += length;
  }
  return true;
}

// Characters (Unicode scalar values) in `text`, and the byte length of its first `count` characters.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return i;
  }
  return text.size();
}

}  // namespace

std::string fts_phrase_query(std::string_view text) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    std::optional<char32_t> c = decode_utf8_at(text, i, length);
    if (c && is_unicode_white_space(*c)) {
      if (!words.back().empty()) words.emplace_back();
    } else {
      words.back().append(text.substr(i, length));
    }
    i += length;
  }
  std::string out;
  for (const std::string& word : words) {
    if (word.empty()) continue;
    std::string quoted;
    for (char c : word) {
      quoted += c;
      if (c == '"') quoted += '"';
    }
    if (!out.empty()) out += ' ';
    out += '"' + quoted + '"';
    if (is_prefix_word(quoted)) out += '*';
  }
  return out.empty() ? "\"\"" : out;
}

Result<std::optional<RadarPageCursor>> parse_radar_page_cursor(std::optional<std::string_view> cursor) {
  if (!cursor) return std::optional<RadarPageCursor>{};
  auto invalid = [] { return std::unexpected(Error("invalid Radar page cursor")); };
  std::size_t colon = cursor->find(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view left = cursor->substr(0, colon);
  std::string_view key = cursor->substr(colon + 1);
  if (key.empty()) return invalid();
  std::string_view digits = left;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return invalid();
  // from_chars takes a '-' but not a '+'.
  std::string_view number = left[0] == '+' ? left.substr(1) : left;
  std::int64_t position = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), position);
  if (error != std::errc() || end != number.data() + number.size()) return invalid();
  return std::optional<RadarPageCursor>(RadarPageCursor{position, std::string(key)});
}

void cap_thread_bodies(std::vector<nlohmann::json>& messages) {
  std::size_t remaining = 16000;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    nlohmann::json& body = (*it)["bodyText"];
    if (!body.is_string()) continue;
    std::string& text = body.get_ref<std::string&>();
    std::size_t cap = std::min<std::size_t>(remaining, 4000);
    if (char_count(text) > cap) text.resize(prefix_bytes(text, cap));
    remaining -= char_count(text);
  }
}

}  // namespace tavrin::memory::radar
