// The general desktop automation agent as a replay without workflow.json sees it: a run made for one
// goal, stepped one model turn at a time until a step finishes, halts or fails. Its owner (the agent's
// library, later in the build order) registers the maker at start-up in CuaServices.
//
//   std::unique_ptr<AutomationAgentRun> run = services.automation_agent({.goal = steps, .effort = "medium"});
//   auto outcome = co_await run->step(1);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/workflow_store.hpp"

namespace tavrin::cua {

struct AgentStepOutcome {
  enum class Kind { next, finished, halted };
  Kind kind = Kind::next;
  std::string text;  // the final answer, or why the run must stop
};

class AutomationAgentRun {
 public:
  virtual ~AutomationAgentRun() = default;
  // Step `step` (from 1). Failures: agent errors for a malformed answer or tool call, http errors for a
  // failed model call.
  virtual Task<Result<AgentStepOutcome>> step(std::uint32_t step) = 0;
};

struct AutomationAgentStart {
  std::string goal;
  std::string effort = "medium";
  ProgressSink observer = nullptr;
  // One second of the agent's `wait` tool (the start-up's "cua_agent_wait_ms" shortens it).
  std::chrono::milliseconds wait_unit{1000};
};
using AutomationAgentMaker = std::function<std::unique_ptr<AutomationAgentRun>(AutomationAgentStart start)>;

}  // namespace tavrin::cua
