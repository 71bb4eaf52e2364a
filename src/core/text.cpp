#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cwctype>

#include <locale.h>
#include <optional>

#include <unicode/uchar.h>

namespace tavrin {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the maximal subpart of an ill-formed sequence at `pos`: its lead byte and the continuation
// bytes that could still have begun a well-formed character, so a cut or broken character becomes one
// U+FFFD, as common decoders (and the WHATWG decoder) count them.
std::size_t ill_formed_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  while (taken < length && pos + taken < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos + taken]);
    if (byte < low || byte > high) break;
    low = 0x80, high = 0xBF;
    ++taken;
  }
  return taken;
}

}  // namespace

std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    length = 1;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(byte)) return std::nullopt;
    value = (value << 6) | (byte & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_unicode_alphanumeric(char32_t c) {
  const auto point = static_cast<UChar32>(c);
  return u_hasBinaryProperty(point, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(point) & U_GC_N_MASK) != 0;
}

bool is_unicode_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return false;
    default: return true;
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t length = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += length) {
    if (decode_utf8_at(text, pos, length)) {
      out.append(text.substr(pos, length));
    } else {
      out.append("\xEF\xBF\xBD");
      length = ill_formed_length(text, pos);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t length = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += length) {
    if (!decode_utf8_at(text, pos, length)) return false;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty()) {
    auto c = decode_utf8_at(text, 0, length);
    if (!c || !is_unicode_white_space(*c)) break;
    text.remove_prefix(length);
  }
  return trim_unicode_space_end(text);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  return trim_ascii_space_end(text);
}

std::string_view trim_ascii_space_end(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_unicode_space_end(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start])) && text.size() - start < 4) --start;
    auto c = decode_utf8_at(text, start, length);
    if (!c || start + length != text.size() || !is_unicode_white_space(*c)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::size_t utf8_scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return text.substr(0, cut);
}

std::string short_excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(utf8_prefix(text, max_bytes)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, pos, length);
    if (!c) length = 1;
    if (c && is_unicode_white_space(*c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f;
  };
  if (std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, i, length);
    const char32_t code = c ? *c : static_cast<unsigned char>(text[i]);
    if (!c) length = 1;
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) {
      out += "\\u00";
      out += kHex[(code >> 4) & 0xf];
      out += kHex[code & 0xf];
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string quoted_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    std::optional<char32_t> c = decode_utf8_at(text, i, length);
    if (!c) {
      out += text[i];
      ++i;
      continue;
    }
    switch (*c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) {
          out += "\\u{";
          if (*c >= 0x10) out += kHex[(*c >> 4) & 0xf];
          out += kHex[*c & 0xf];
          out += '}';
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

namespace {

// glibc's C.UTF-8 locale carries the Unicode simple case mappings.
locale_t utf8_ctype_locale() {
  // Made once and never changed: an immutable cache of the system's locale.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

bool is_cased_letter(char32_t c, locale_t locale) {
  return locale != nullptr && (iswupper_l(static_cast<wint_t>(c), locale) || iswlower_l(static_cast<wint_t>(c), locale));
}

}  // namespace

std::string unicode_lowercase(std::string_view text, bool final_sigma) {
  std::string out;
  out.reserve(text.size());
  locale_t locale = utf8_ctype_locale();
  bool after_cased = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    std::optional<char32_t> c = decode_utf8_at(text, i, length);
    if (!c) {
      out.push_back(text[i]);
      i += 1;
      after_cased = false;
      continue;
    }
    i += length;
    if (*c == U'\u0130') {
      out += "i\u0307";
      after_cased = true;
      continue;
    }
    if (*c == U'\u03A3' && final_sigma && after_cased) {
      std::size_t next_length = 1;
      std::optional<char32_t> next = i < text.size() ? decode_utf8_at(text, i, next_length) : std::nullopt;
      if (!next || !is_cased_letter(*next, locale)) {
        out += "\u03C2";
        continue;
      }
    }
    after_cased = is_cased_letter(*c, locale);
    append_utf8(out, locale != nullptr ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(*c), locale)) : *c);
  }
  return out;
}

}  // namespace tavrin
