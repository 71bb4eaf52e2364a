// The seed of the general desktop automation agent: every run that may need the agent (finishing a
// recording, replaying a saved workflow) starts from a fresh one, so runs never share a conversation.
//
//   HarnessAgentState agent = new_automation_agent_transcript();
//   agent.transcript.messages.push_back({{"role", "user"}, {"content", "Goal: …"}});
#pragma once

#include <deque>
#include <set>
#include <string>
#include <string_view>

#include "cua/harness/runner.hpp"

namespace tavrin::cua {

// One tool-calling agent of the harness: its conversation (label, messages beginning with the system
// message, reasoning effort) and the bookkeeping its step loop keeps across steps.
struct HarnessAgentState {
  HarnessTranscript transcript;
  std::string goal;
  std::string current_app;                 // empty until the agent switches to an application
  std::deque<std::string> recent_screens;  // fingerprints of the last observations, oldest first
  std::set<std::string> opened_apps;       // applications whose window was read in this run
  unsigned loop_warnings = 0;
};

// The name this build's desktop goes by in the agent's instructions.
inline constexpr std::string_view kAgentPlatformName = "Linux";

// "You are a <platform> automation agent. …" with the extra rules block between the fixed rules and the
// two closing ones; no line feed after the last rule.
std::string automation_agent_system_message(std::string_view platform, std::string_view extra_rules = {});

// Effort "medium", an empty label and one system message; nothing else.
HarnessAgentState new_automation_agent_transcript();

}  // namespace tavrin::cua
