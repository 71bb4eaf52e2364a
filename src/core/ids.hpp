// Random identifiers: UUID version 4 in the canonical lower-case form
// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", and checks for ids that arrive from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

std::string new_uuid_v4();
// Exactly the form new_uuid_v4() produces: lower case, version 4, RFC 4122 variant.
bool is_uuid_v4(std::string_view text);
// Any canonical 8-4-4-4-12 hex UUID, either letter case, any version.
bool is_uuid(std::string_view text);
// Exactly `digits` hex digits, either letter case: the random ids the bridge and the connections hand out.
bool is_hex_id(std::string_view text, std::size_t digits) noexcept;

}  // namespace tavrin
