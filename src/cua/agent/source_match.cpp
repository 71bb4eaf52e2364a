#include "cua/agent/source_match.hpp"

#include "core/text.hpp"

namespace tavrin::cua {

std::string normalize_match_text(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const auto c = decode_utf8_at(text, pos, length);
    if (c && is_unicode_white_space(*c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return unicode_lowercase(out, true);
}

std::string alphanumeric_form(std::string_view text) {
  // A malformed byte is passed over, not the whole text: one bad byte in a source must not hide its values.
  const std::string lower = unicode_lowercase(text, true);
  std::string out;
  for (std::size_t pos = 0; pos < lower.size();) {
    std::size_t length = 1;
    const auto c = decode_utf8_at(lower, pos, length);
    if (!c) {
      ++pos;
      continue;
    }
    if (is_unicode_alphanumeric(*c)) out.append(lower, pos, length);
    pos += length;
  }
  return out;
}

std::optional<std::string> match_source_by_text(std::string_view value, const std::vector<CapturedSource>& sources) {
  const std::string_view trimmed = trim_unicode_space(value);
  const std::string compact = alphanumeric_form(trimmed);
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < compact.size(); ++characters) {
    std::size_t length = 1;
    (void)decode_utf8_at(compact, pos, length);
    pos += length;
  }
  if (characters < 3) return std::nullopt;
  const std::string spaced = normalize_match_text(trimmed);
  for (const CapturedSource& source : sources) {
    if (normalize_match_text(source.text).find(spaced) != std::string::npos) return source.label;
  }
  for (const CapturedSource& source : sources) {
    if (alphanumeric_form(source.text).find(compact) != std::string::npos) return source.label;
  }
  return std::nullopt;
}

std::optional<std::string> find_value_source(std::string_view value, std::optional<std::string_view> preferred,
                                             const std::vector<CapturedSource>& sources) {
  if (preferred && !preferred->empty()) {
    for (const CapturedSource& source : sources) {
      if (source.label != *preferred) continue;
      if (match_source_by_text(value, {source})) return source.label;
      break;
    }
  }
  return match_source_by_text(value, sources);
}

std::string clip_with_ellipsis(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size(); ++count) {
    if (count == limit) return std::string(text.substr(0, pos)) + "\xE2\x80\xA6";
    std::size_t length = 1;
    // A byte that starts no whole character is one on its own: its declared length may reach past the
    // text's end or into the characters after it.
    if (!decode_utf8_at(text, pos, length)) length = 1;
    pos += length;
  }
  return std::string(text);
}

}  // namespace tavrin::cua
