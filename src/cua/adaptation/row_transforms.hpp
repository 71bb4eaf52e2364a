// Step-list changes for a line-item table filled for another set of items: row steps copied for extra
// items, the trailing rows a new source lacks removed, and, for
// synthesis, fields filled again and again turned into explicit rows opened by `add_row` steps.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "cua/adaptation/field_identity.hpp"
#include "cua/adaptation/line_items.hpp"
#include "cua/adaptation/progress.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

// (insert position, rows added); (0, 0) when there is nothing to copy from. Every extra new row is added.
[[nodiscard]] Result<std::pair<std::size_t, std::size_t>> clone_line_item_rows(
    std::vector<ReplayStep>& steps, const std::vector<LineItemRow>& recorded_rows,
    const std::vector<std::vector<std::string>>& new_rows, std::string_view source);
void retype_step_value(ReplayStep& step, std::string_view value, std::string_view source, std::string_view label);
// The steps [first, end) of the trailing rows marked absent that the removal takes; none: it removes nothing.
std::optional<std::pair<std::size_t, std::size_t>> absent_line_item_rows(const std::vector<ReplayStep>& steps);
// The number of steps removed.
[[nodiscard]] Result<std::size_t> remove_absent_line_item_rows(std::vector<ReplayStep>& steps);
void expand_line_item_rows(std::vector<ReplayStep>& steps, const RepeatedFieldRows& grouping);

}  // namespace tavrin::cua
