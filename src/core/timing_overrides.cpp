#include "core/timing_overrides.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavrin {

Result<TimingOverrides> TimingOverrides::parse(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return fail("not a JSON object");
  TimingOverrides overrides;
  for (const auto& [name, value] : parsed->items()) {
    if (!value.is_number_unsigned()) {
      overrides.rejected_.push_back(name);
      continue;
    }
    overrides.counts_[name] = std::chrono::milliseconds(std::min<std::uint64_t>(value.get<std::uint64_t>(), 1U << 31));
  }
  return overrides;
}

std::optional<std::chrono::milliseconds> TimingOverrides::find(std::string_view member) const {
  auto it = counts_.find(member);
  if (it == counts_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> TimingOverrides::names() const {
  std::vector<std::string> out;
  for (const auto& [name, count] : counts_) out.push_back(name);
  return out;
}

}  // namespace tavrin
