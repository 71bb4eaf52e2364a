#pragma once

#include <string_view>

namespace tavrin {

// The standard reason phrase of an HTTP status ("Not Found"), or "<unknown status code>".
[[nodiscard]] std::string_view http_reason_phrase(int status);

}  // namespace tavrin
