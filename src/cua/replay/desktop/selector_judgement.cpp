#include "cua/replay/desktop/selector_judgement.hpp"

#include <string>

namespace tavrin::cua::replay {
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace tavrin::cua::replay
