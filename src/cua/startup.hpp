// The services of one process's computer use, made once by the start-up of each process that runs it and
// handed to their users: the desktop keeps them as application state (and gives the broker its probe),
// the record and replay modes take them as an argument.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cua/agent_run.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/harness/transport.hpp"
#include "cua/replay_flags.hpp"
#include "cua/runs/replay_report.hpp"

namespace tavrin::cua {

struct CuaServices {
  // The agents' road to a model.
  HarnessServices harness;
  // Whether the desktop can be used now and how idle the user is.
  InputDesktopProbe input_desktop;
  // The general automation agent for a workflow without a usable workflow.json.
  AutomationAgentMaker automation_agent;
  // The structured runner for a workflow with a usable workflow.json; without it every replay goes to the
  // general automation agent.
  ReplayRunner structured_replay;
  // A replay that adapts its workflow hands the adapted copy here, for "save adjusted workflow"; none:
  // it is not kept.
  std::function<void(const std::string& name, const ReplayWorkflow& workflow)> publish_adjusted;
  // The folders a file or folder a model chose for a replay may lie in.
  std::vector<std::filesystem::path> read_roots;
  // Called once a replay has taken the desktop, so that what shows the running replay (the tray's stop
  // item) follows at once; none: nothing follows it (a session process).
  std::function<void()> desktop_run_began;
  // This process's replay flags; the desktop's are kept with the application as well.
  std::shared_ptr<ReplayFlags> replay_flags = std::make_shared<ReplayFlags>();
};

// The completions of real_harness_services(road), real timers and clocks, and the session's own desktop probe.
CuaServices real_cua_services(models::routing::CompletionRoad road = {});

}  // namespace tavrin::cua
