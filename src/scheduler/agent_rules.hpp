// The schedule rules the agent's scheduled-task and workflow tools use: the scheduler's own, behind the
// tools' interface.
//
//   mcp::ToolEnv env{.database = db, .schedule_rules = scheduler::agent_schedule_rules()};
#pragma once

#include <memory>

#include "mcp/schedule_rules.hpp"

namespace tavrin::scheduler {

std::shared_ptr<const mcp::TaskScheduleRules> agent_schedule_rules();

}  // namespace tavrin::scheduler
