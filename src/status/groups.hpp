// The seven feature groups of the status report, each with a level, a summary naming the component
// that decides it, and its items.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "status/items.hpp"

namespace tavrin::status {

// Places every item into its group (setting required and attention); fails on a duplicate id or on an
// item that no group lists.
[[nodiscard]] Result<std::vector<StatusGroup>> build_status_groups(std::vector<StatusItem> items);

// Every component id of the group table, group by group in table order (63 ids).
std::vector<std::string_view> feature_group_component_ids();

}  // namespace tavrin::status
