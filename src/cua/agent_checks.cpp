#include "cua/agent_checks.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cua/selector_strength.hpp"

namespace tavrin::cua {

bool is_risky_step(const ReplayStep& step) {
  if (step.action_type == "clear_document") return false;
  const bool low = step_is_low_confidence(step);
  if (step.kind == StepKind::agent) return low;
  const bool valued = step.slot && (step.slot->kind == "derived" || step.slot->kind == "judgment");
  if (step.action_type == "click") {
    const bool list_option = step.selector && step.selector->dom && is_list_option_element(*step.selector->dom);
    return !list_option && !valued && low;
  }
  return valued || low;
}

std::optional<std::vector<std::string>> parse_group_row(const nlohmann::json& row, std::size_t width) {
  if (!row.is_array()) return std::nullopt;
  std::vector<std::string> values;
  for (const nlohmann::json& cell : row) {
    if (cell.is_string()) values.push_back(cell.get<std::string>());
  }
  if (values.size() != width) return std::nullopt;
  if (std::any_of(values.begin(), values.end(), [](const std::string& v) { return v.empty(); })) return std::nullopt;
  return values;
}

}  // namespace tavrin::cua
