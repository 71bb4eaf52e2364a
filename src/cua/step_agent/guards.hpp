// The checks before the step agent acts on an element by its index: the model's own description of the
// element (`target`) must match the list line at that index, and the live element must still carry the
// label the list showed. Also the identity of an action (to notice one repeated without effect) and the
// one-line rendering of a call's arguments.
//
//   if (auto refusal = check_action_target(desktop, call, list_text, table, 0)) return *refusal;
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cua/computer/computer_tools.hpp"
#include "cua/session_state.hpp"

namespace tavrin::cua::step_agent {

struct ToolCall {
  std::string name;
  const nlohmann::json& arguments;
};

// The call's `index` when it is a JSON number holding a non-negative integer.
std::optional<std::size_t> call_index(const nlohmann::json& arguments);

std::optional<std::string> quoted_label_of_line(std::string_view line);
// The target's quoted part inside the line; else at least half of its word pieces (runs of letters and
// digits, two bytes or more) in the line, the role word counting like any other.
bool target_matches_line(std::string_view target, std::string_view line);

// The first non-empty of the element's AXTitle, AXDescription and AXValue.
std::string element_label(computer::DesktopContext& desktop, const ElementRef& element);

// A "REFUSED — …" text, or none when the action may go ahead. `elements` are the live elements of the
// list, the first of them at list index `base`.
std::optional<std::string> check_action_target(computer::DesktopContext* desktop, const ToolCall& call,
                                               std::string_view list_text, const std::vector<ElementRef>& elements,
                                               std::size_t base);

// "{tool}|{line after its index, normalised}|{text, normalised}" for click, type and right_click.
std::optional<std::string> action_signature(const ToolCall& call, std::string_view list_text);

// `name="text"` or `name=json`, members in key order, joined with blanks.
std::string describe_tool_arguments(const nlohmann::json& arguments);

}  // namespace tavrin::cua::step_agent
