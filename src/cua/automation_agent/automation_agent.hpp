// The general desktop automation agent: carries out a workflow that has only its step list, one model
// turn per step. Each step observes the current application's accessibility tree, watches for a screen
// that keeps repeating, asks the model for one of eight tools (three attempts for retryable failures),
// carries the call out and lets the window settle after input. `done` hands the final answer to a task
// evaluator, a second model call that accepts it, calls the task impossible or sends the agent back.
//
//   services.automation_agent = make_automation_agent({.road = harness_tool_call_road(harness), .desktop = &d});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/agent_run.hpp"
#include "cua/computer/computer_tools.hpp"
#include "cua/harness/context.hpp"
#include "cua/harness/runner.hpp"
#include "cua/replay/run/run_state.hpp"
#include "cua/session_state.hpp"

namespace tavrin::cua::automation_agent {

struct AutomationAgentServices {
  // The model requests ("agent_step", "judge_verdict") and the wait between retryable failures.
  ToolCallRoad road{};
  computer::DesktopContext* desktop = nullptr;
  // Window settling after `type` and `click`.
  replay::ReplayTimings settle{};
  // The pause before reading again a window that was open earlier in the run.
  std::chrono::milliseconds reread_pause{300};
  // Raised by every stop request; no retry is made once it is set. None: never set.
  const std::atomic<bool>* stop_flag = nullptr;
  // Where each step's conversation is dumped (the profile's "conversation" folder); none: no dumps.
  std::optional<std::filesystem::path> turn_dump_dir{};
};

// One run's whole state, borrowed by one step at a time.
struct AutomationTranscript {
  HarnessAgentState agent;  // messages, reasoning effort, goal, current app, screens, opened apps, loop warnings
  std::vector<ElementRef> elements;  // the latest observation's elements, by index
  std::string pending_tool_call_id;
  unsigned judge_rejections = 0;
  ProgressSink observer;
  std::chrono::milliseconds wait_unit{1000};
};

struct AgentToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;  // an object
};

// The fresh transcript of a run: the system message, then "Goal: {goal}\nCurrent app: ".
AutomationTranscript new_run_transcript(const AutomationAgentStart& start);

// "tree:" and 16 lowercase hex digits of SipHash-1-3 (zero keys) over the text and one 0xFF byte.
std::string screen_fingerprint(std::string_view observation);

struct AppScreen {
  std::string text;
  std::vector<ElementRef> elements;
};
// The compact tree text of the application's main window with its elements in index order; AX error
// "no focused window for {app}" when it has none.
[[nodiscard]] Result<AppScreen> read_app_screen(computer::DesktopContext& desktop, std::string_view app);

Task<Result<AgentStepOutcome>> run_agent_step(const AutomationAgentServices& services, AutomationTranscript& run,
                                              std::uint32_t step);
Task<Result<AgentStepOutcome>> execute_agent_tool(const AutomationAgentServices& services, AutomationTranscript& run,
                                                  std::uint32_t step, const AgentToolCall& call);

// The evaluator's reading of its reply.
struct JudgeVerdict {
  enum class Kind { pass, impossible, rejected };
  Kind kind = Kind::rejected;
  std::string reason;
};
JudgeVerdict read_judge_verdict(const nlohmann::json& reply);
std::string evaluation_prompt(std::string_view platform, std::string_view goal, std::string_view history,
                              std::string_view screen, std::string_view answer);

// Small shared steps of the tools.
void notify_agent_observer(const AutomationTranscript& run, const std::string& text);
void push_tool_result(AutomationTranscript& run, std::string text);
AgentStepOutcome report_step_result(AutomationTranscript& run, std::uint32_t step, std::string text);
std::vector<std::string> transcript_lines(const std::vector<nlohmann::json>& messages);
[[nodiscard]] Status write_turn_log(const std::filesystem::path& folder, std::uint32_t step, std::string_view text);

// The maker start-up registers in CuaServices: each run gets a fresh transcript over these services.
AutomationAgentMaker make_automation_agent(AutomationAgentServices services);

}  // namespace tavrin::cua::automation_agent
