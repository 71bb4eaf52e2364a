#include "cua/ocr/textnorm.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavrin::cua::ocr {

namespace {

constexpr std::size_t kTextCap = 20000;

// The length of the UTF-8 sequence that starts with `lead`; a stray byte counts as one character.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

std::optional<char> replacement(std::optional<char32_t> character) {
  if (!character) return std::nullopt;
  const char32_t c = *character;
  if (c == 0x00A0 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000) return ' ';
  if (c == 0x02BC || (c >= 0x2018 && c <= 0x201B)) return '\'';
  if ((c >= 0x2010 && c <= 0x2015) || c == 0x2212) return '-';
  if (c >= 0x201C && c <= 0x201F) return '"';
  return std::nullopt;
}

// Calls f(character bytes, offset, code point) for each character of `text`. A byte that starts no
// well-formed character is one of its own, with no code point: it never swallows the bytes after it.
template <class F>
void for_each_character(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, i, len);
    if (!c) len = 1;
    f(text.substr(i, len), i, c);
    i += len;
  }
}

}  // namespace

std::string normalize_typography(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_character(text, [&](std::string_view ch, std::size_t, std::optional<char32_t> c) {
    if (auto r = replacement(c)) {
      out.push_back(*r);
    } else {
      out.append(ch);
    }
  });
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> find_text_tolerant(std::string_view text, std::string_view needle,
                                                                      std::size_t start) {
  if (needle.empty() || start > text.size()) return std::nullopt;
  std::string_view rest = text.substr(start);
  if (auto at = rest.find(needle); at != std::string_view::npos) return std::pair{start + at, start + at + needle.size()};
  std::string wanted = normalize_typography(needle);
  std::string normalised;
  // For each character: where it starts in the normalised text and in `text`; one more pair for the ends.
  std::vector<std::pair<std::size_t, std::size_t>> offsets;
  for_each_character(rest, [&](std::string_view ch, std::size_t at, std::optional<char32_t> c) {
    offsets.emplace_back(normalised.size(), start + at);
    if (auto r = replacement(c)) {
      normalised.push_back(*r);
    } else {
      normalised.append(ch);
    }
  });
  offsets.emplace_back(normalised.size(), text.size());
  auto at = normalised.find(wanted);
  if (at == std::string::npos) return std::nullopt;
  auto map_back = [&](std::size_t normalised_offset) -> std::optional<std::size_t> {
    auto it = std::lower_bound(offsets.begin(), offsets.end(), std::pair{normalised_offset, std::size_t{0}});
    if (it == offsets.end() || it->first != normalised_offset) return std::nullopt;
    return it->second;
  };
  auto begin = map_back(at);
  auto end = map_back(at + wanted.size());
  if (!begin || !end) return std::nullopt;
  return std::pair{*begin, *end};
}

std::string truncate_long_text(std::string text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (characters == kTextCap) {
      text.resize(i);
      text += "\n\u2026[truncated]";
      return text;
    }
    std::size_t len = sequence_length(static_cast<unsigned char>(text[i]));
    i += std::min(len, text.size() - i);
    ++characters;
  }
  return text;
}

void collect_unedited_step_urls(const nlohmann::json& steps, std::unordered_set<std::string>& urls) {
  if (!steps.is_array()) return;
  for (const nlohmann::json& step : steps) {
    if (!step.is_object()) continue;
    if (auto edited = step.find("instructionEdited"); edited != step.end() && *edited == true) continue;
    auto selector = step.find("selector");
    if (selector == step.end() || !selector->is_object()) continue;
    auto url = selector->find("url");
    if (url != selector->end() && url->is_string()) urls.insert(url->get<std::string>());
  }
}

std::optional<std::string> next_extension(ExtensionCursor& cursor) {
  while (!cursor.done) {
    const std::size_t comma = cursor.rest.find(',');
    std::string_view entry = cursor.rest.substr(0, comma);
    if (comma == std::string_view::npos) {
      cursor.done = true;
      cursor.rest = {};
    } else {
      cursor.rest.remove_prefix(comma + 1);
    }
    entry = trim_unicode_space(entry);
    while (entry.starts_with("*.")) entry.remove_prefix(2);
    while (entry.starts_with(".")) entry.remove_prefix(1);
    if (entry.empty()) continue;
    std::string extension(entry);
    for (char& c : extension) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
  }
  return std::nullopt;
}

}  // namespace tavrin::cua::ocr
