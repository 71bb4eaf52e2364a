// The agent's reply texts of one recorded turn, for rebuilding a conversation history from the turns the
// agent runtime keeps: the text of every "agentMessage" item that is not blank, in item order.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::models::routing::codex {

// Views into `items` (a turn's `items` array, or anything else for a turn without one); valid while it is.
std::vector<std::string_view> agent_message_texts(const nlohmann::json& items);

}  // namespace tavrin::models::routing::codex
