// Computer use as the agent's computer-use and recorded-workflow tools reach it: the signed-in
// account's broker, its workflow library, the replay lease and the session processes' spawn gate.
//
//   mcp::ToolEnv env{.database = db, .computer_use = cua::agent_computer_use_host()};
#pragma once

#include <memory>

#include "mcp/computer_use_host.hpp"

namespace tavrin::cua {

std::shared_ptr<const mcp::ComputerUseHost> agent_computer_use_host();

}  // namespace tavrin::cua
