// The fixed system prompt of the to-do model: what counts as a to-do, the reply's JSON array format and
// one example item.
#pragma once

#include <string_view>

namespace tavrin::memory::radar::extraction {

[[nodiscard]] std::string_view todo_extraction_prompt();

}  // namespace tavrin::memory::radar::extraction
