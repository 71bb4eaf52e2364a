// Base64, the one codec of the program: the standard alphabet (+/, always padded) and the URL-safe one
// (-_), both strict: a decoder refuses anything its encoder could not have written (characters outside the
// alphabet, whitespace, wrong padding, non-zero trailing bits). The standard form also comes in pieces,
// for the sealed channels that encode and decode hundreds of kilobytes straight into their frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/wire/bytes.hpp"
#include "core/wire/error.hpp"

namespace tavrin {

// Standard alphabet (+/), always padded with '=' to a multiple of four.
std::string base64_encode(ByteView data);
// Errors (code "invalid_encoding"): "invalid base64: <why>".
[[nodiscard]] Result<Bytes> base64_decode(std::string_view text);

enum class Base64Padding {
  required,   // length a multiple of four, '=' as needed
  forbidden,  // no '=' at all
  optional,   // either form, but a padded text must be padded correctly
};

// URL-safe alphabet (-_); unpadded by default, as JWTs and PKCE use it.
std::string base64url_encode(ByteView data, bool padded = false);
[[nodiscard]] Result<Bytes> base64url_decode(std::string_view text,
                                             Base64Padding padding = Base64Padding::optional);

// The padded standard length of `bytes` bytes.
constexpr std::size_t base64_encoded_length(std::size_t bytes) noexcept { return 4 * ((bytes + 2) / 3); }
// The standard encoding written at `out`, which has room for base64_encoded_length(data.size()) characters;
// pieces whose sizes are multiples of three join into the encoding of the whole.
void base64_encode_to(ByteView data, char* out) noexcept;
// Whole standard quads without padding (a length that is a multiple of four) written at `out`, three bytes
// for each; false on a character outside the alphabet, with `out` then undefined.
[[nodiscard]] bool base64_decode_quads(std::string_view text, std::uint8_t* out) noexcept;
// The last quad of a standard text, padding and trailing bits checked: the number of bytes written at
// `out` (one to three), or -1.
[[nodiscard]] int base64_decode_last_quad(std::string_view quad, std::uint8_t* out) noexcept;

}  // namespace tavrin
