// The tools the step agent offers its model: the eight shared element-action tools (also the whole list
// of the adaptation agent's step loop), then its own for opening a URL, planning, scrolling, reading the
// screen with coordinates, clicking a point, pressing a key, reading a field, expanding a container and
// finishing the step. Sixteen either way: `navigate` on a web page, `read_subtree` on a native window.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::cua::step_agent {

std::vector<nlohmann::json> element_action_tool_definitions();
std::vector<nlohmann::json> step_agent_tool_definitions(bool on_web_page);

}  // namespace tavrin::cua::step_agent
