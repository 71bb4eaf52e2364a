#include "cua/harness/context.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::cua {

std::string automation_agent_system_message(std::string_view platform, std::string_view extra_rules) {
  std::string message = "You are a ";
  message += platform;
  message +=
      " automation agent. You see an application's accessibility tree and use tools to interact with it.\n"
      "\n"
      "Rules:\n"
      "- Click links/buttons to navigate, type directly into text fields (no need to click the field first)\n"
      "- Use wait when the page appears not to have changed after an action\n"
      "- Use switch_app to change which application you are controlling\n"
      "- When the task is complete, call done\n";
  message += extra_rules;
  message +=
      "- Wait at least twice before concluding that the page is stuck. The page may be loading even if the AX tree "
      "doesn't change.\n"
      "- Never click the same element more than twice. If it's not working, try a different approach.";
  return message;
}

HarnessAgentState new_automation_agent_transcript() {
  HarnessAgentState agent;
  agent.transcript.reasoning_effort = "medium";
  agent.transcript.messages.push_back(
      nlohmann::json{{"role", "system"}, {"content", automation_agent_system_message(kAgentPlatformName)}});
  return agent;
}

}  // namespace tavrin::cua
