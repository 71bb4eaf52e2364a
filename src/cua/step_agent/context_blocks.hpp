// The prompt blocks that place the step the agent settles among its neighbours: the steps just before it
// (done, not to be redone), the few after it (orientation only) and the values noted earlier in the run.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "cua/workflow_model.hpp"

namespace tavrin::cua::step_agent {

std::string earlier_steps_block(const std::vector<ReplayStep>& steps, std::size_t position);
std::string upcoming_steps_block(const std::vector<ReplayStep>& steps, std::size_t position);
std::string noted_values_block(const std::map<std::string, std::string>& notes);

}  // namespace tavrin::cua::step_agent
