// Text encodings of bytes: hex, base64 (standard and URL-safe, from the wire library's one codec) and
// percent-encoding for URLs and forms.
// Every decoder is strict: it refuses anything an encoder of the same kind could not have produced
// (bad characters, whitespace, wrong padding, non-zero trailing bits, malformed escapes).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/wire/base64.hpp"

namespace tavrin {

// Lower-case hex out; decoding accepts either case and refuses odd lengths and non-hex digits.
std::string hex_encode(ByteView data);
[[nodiscard]] Result<Bytes> hex_decode(std::string_view text);

// Percent-encoding of one URL component: RFC 3986 unreserved characters (A-Z a-z 0-9 - . _ ~) kept,
// every other byte as %XX with upper-case hex.
std::string url_encode(std::string_view text);
// Refuses a '%' not followed by two hex digits; '+' stays '+'.
[[nodiscard]] Result<std::string> url_decode(std::string_view text);

// application/x-www-form-urlencoded: alphanumerics and * - . _ kept, space as '+', the rest as %XX.
std::string form_encode(std::string_view text);
// "a=1&b=two" from pairs, each name and value form-encoded, in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// The same for fields that hold secrets (a code, a refresh token): the text is written in one allocation and
// no other copy is made, so that wiping the result (wipe_string) leaves none readable.
std::string form_encode_secret(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
// '+' becomes a space; malformed escapes are refused.
[[nodiscard]] Result<std::string> form_decode(std::string_view text);
// For text that is read, not checked (a name to show, a path a dialog gave): as url_decode and form_decode,
// but a '%' not followed by two hex digits stays as it is.
std::string url_decode_lenient(std::string_view text);
std::string form_decode_lenient(std::string_view text);
// Splits "a=1&b=2" into decoded pairs in order; a field without '=' has an empty value and empty
// fields ("a=1&&b=2") are skipped.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> form_decode_fields(
    std::string_view text);

}  // namespace tavrin
