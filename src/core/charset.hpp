// Text in a named character set turned into UTF-8 as browsers and mail readers do it: the label looked up
// as the WHATWG Encoding Standard names it (so "iso-8859-1", "latin1" and "ascii" mean windows-1252), a
// byte-order mark overriding the label, and every malformed sequence replaced by U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace tavrin {

// The WHATWG name of a label ("windows-1252" for "Latin1"); none for an unknown one.
std::optional<std::string> whatwg_encoding_name(std::string_view label);
// UTF-8 when the label is absent or unknown.
std::string decode_charset_text(ByteView bytes, std::optional<std::string_view> label);

}  // namespace tavrin
