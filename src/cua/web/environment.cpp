#include "cua/web/environment.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace tavrin::cua::web {

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace tavrin::cua::web
