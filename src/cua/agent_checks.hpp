// Two checks the agents around the runner apply to workflow data: which steps of a fresh synthesis are
// worth auditing before it is saved, and whether one row of a model's line-item answer is well formed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cua/workflow_model.hpp"

namespace tavrin::cua {

// Low-confidence steps, and typed or chosen values the agent derived or judged; never a document clear,
// a click on a pop-up list option or a valued click.
bool is_risky_step(const ReplayStep& step);
// The row's string elements (others dropped) when exactly `width` remain and none is empty.
std::optional<std::vector<std::string>> parse_group_row(const nlohmann::json& row, std::size_t width);

}  // namespace tavrin::cua
