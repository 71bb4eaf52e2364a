// The one model call that reads every line item of a new source into rows of the recorded columns: the
// forced `fill_group_rows` tool and its reading. Only well-formed rows are kept (the column count, no
// empty cell), as many as the new source has; an empty result means "keep the recorded rows".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.hpp"
#include "cua/adaptation/progress.hpp"

namespace tavrin::cua {

using GroupRows = std::vector<std::vector<std::string>>;

nlohmann::json fill_group_rows_tool();
Task<GroupRows> request_group_rows(const AdaptationContext& context, std::string label, std::string system_prompt,
                                   std::string user_prompt, std::size_t column_count,
                                   std::optional<std::string> reasoning_effort);
// The well-formed rows of an accepted reply, in the model's order.
GroupRows read_group_rows(const nlohmann::json& reply, std::size_t column_count);

}  // namespace tavrin::cua
