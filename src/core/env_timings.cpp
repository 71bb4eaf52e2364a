#include "core/env_timings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavrin {

std::optional<std::chrono::milliseconds> env_timing(std::string_view member) {
  const char* text = std::getenv("TAVRIN_TIMINGS");
  if (text == nullptr || *text == '\0') return std::nullopt;
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find(std::string(member));
  if (it == parsed->end() || !it->is_number_unsigned()) return std::nullopt;
  return std::chrono::milliseconds(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1U << 31));
}

}  // namespace tavrin
