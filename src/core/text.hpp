// Small UTF-8 text helpers shared by the subsystems: validation, Unicode white-space trimming and
// cutting a text to a byte budget without splitting a character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with each maximal ill-formed subpart (a lone bad byte, or a character cut or broken after its
// lead byte) replaced by one U+FFFD, as a lossy decoder does; valid text comes back unchanged.
std::string lossy_utf8(std::string_view text);

// `text` without Unicode white space (the White_Space property) at either end. Expects valid UTF-8;
// bytes that are not part of a white-space character are kept as they are.
std::string_view trim_unicode_space(std::string_view text);
// The same at the end only.
std::string_view trim_unicode_space_end(std::string_view text);
// The C locale's white space: space, \t, \n, \v, \f and \r.
bool is_ascii_space(char c);
// `text` without that white space at either end; every other byte, UTF-8 white space included, stays.
std::string_view trim_ascii_space(std::string_view text);
// The same at the end only.
std::string_view trim_ascii_space_end(std::string_view text);

// The character starting at byte `pos` (with its size in `length`); none when it is malformed.
std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t pos, std::size_t& length);
// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, char32_t c);
// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// A letter or digit of any script: the Alphabetic property or a number of any kind (Nd, Nl, No), as
// the Unicode character database has them.
bool is_unicode_alphanumeric(char32_t c);
// Shown as a visible mark: false for control, format, private-use, surrogate and unassigned code points
// and for every separator but the ASCII space.
bool is_unicode_printable(char32_t c);

// `text` lower-cased by Unicode's mappings (İ keeps its dot as a combining mark). With `final_sigma`, a
// capital sigma that ends a word becomes the final small sigma, as whole-text lower-casing does.
// Malformed bytes are kept as they are.
std::string unicode_lowercase(std::string_view text, bool final_sigma = false);
// The scalar values of a valid UTF-8 text, counted as the bytes that are no continuation byte.
std::size_t utf8_scalar_count(std::string_view text);
// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);
// Outside input as a refusal or log line quotes it: `text` itself when at most `max_bytes`, else its
// first characters up to that many bytes, "…" and its length: "aaaa… (10485760 bytes)".
inline constexpr std::size_t kShortExcerptBytes = 64;
// A name, path or address the user gave, quoted in a refusal: whole for anything a person types, cut only
// when it is far past any real one.
inline constexpr std::size_t kQuotedInputBytes = 256;
std::string short_excerpt(std::string_view text, std::size_t max_bytes = kShortExcerptBytes);
// The words of `text` joined by single spaces (split at Unicode white space); a malformed byte counts
// as part of a word.
std::string collapse_whitespace(std::string_view text);

// `text` with every control character (C0 including tab and line breaks, DEL, C1) written as \u00XX, so
// that it stays on one line and cannot drive a terminal; a stray byte 0x80-0x9F (no well-formed character)
// is written the same way. Everything else, well-formed text beyond ASCII included, is kept as it is.
std::string escape_controls(std::string_view text);

// `text` as a quoted literal for messages: in double quotes, with a backslash before a double quote or a
// backslash, \t \r \n \0 for those, and \u{hex} for every other control character (C0, DEL, C1).
std::string quoted_literal(std::string_view text);

}  // namespace tavrin
