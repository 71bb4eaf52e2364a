// Itemised form tables in a step list: rows of typed line-item fields and at least one pop-up choice,
// opened by `add_row` steps; the predicates around them, numbered slots for a field filled again and
// again, and the row steps that a new source may refill made parametric. Pure functions on the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cua/workflow_model.hpp"

namespace tavrin::cua {

struct RowCell {
  std::string role;  // the slot role; empty for a choice
  std::size_t step = 0;
  bool is_choice = false;
};
struct LineItemRow {
  std::vector<RowCell> cells;
  std::vector<std::size_t> clicks;  // the row's other click steps
};

// "description", "amount", "account", "quantity", "rate" or "price" of a label marked as a line item.
std::optional<std::string> line_item_field_role(std::string_view label);
// The role word of the step's slot role.
std::optional<std::string> line_item_slot_role(const ReplayStep& step);
bool is_line_item_step(const ReplayStep& step);
// A "type" step whose slot role names a line-item field.
bool is_line_item_field_step(const ReplayStep& step);
// A "click" that picked an option in a page's pop-up list.
bool is_choice_step(const ReplayStep& step);
// Empty, or rows of equal width with at least one choice and two typed cells each.
std::vector<LineItemRow> find_line_item_rows(const std::vector<ReplayStep>& steps);
void number_repeated_field_slots(std::vector<ReplayStep>& steps);
void parametrize_line_item_steps(std::vector<ReplayStep>& steps);
std::optional<std::string> recorded_item_description(const std::vector<ReplayStep>& steps, std::uint64_t row);
// Offered and chosen texts of the choice steps, trimmed, distinct, in first-seen order.
std::vector<std::string> list_choice_texts(const std::vector<ReplayStep>& steps);

}  // namespace tavrin::cua
