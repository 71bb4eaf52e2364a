#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "cua/automation_agent/automation_agent.hpp"
#include "cua/computer/live.hpp"
#include "cua/computer/window_text_source.hpp"
#include "cua/harness/context.hpp"
#include "cua/ocr/vision.hpp"
#include "cua/tool_error.hpp"

namespace tavrin::cua::automation_agent {
namespace {

using nlohmann::json;
using Kind = AgentStepOutcome::Kind;

constexpr unsigned kJudgeRejectionLimit = 2;

std::optional<std::size_t> index_argument(const json& arguments) {
  auto found = arguments.find("index");
  if (found == arguments.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::size_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return static_cast<std::size_t>(found->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_argument(const json& arguments, const char* name) {
  auto found = arguments.find(name);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The shortest decimal digits that read back as the value, never in exponent form ("0.00001", not "1e-05").
std::string shortest_number(double value) {
  std::array<char, 64> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
  if (written.ec != std::errc()) return fmt::format("{}", value);
  return std::string(digits.data(), written.ptr);
}

constexpr std::string_view kJudgeSystem =
    "You are a task evaluator. Base your verdict on the evidence: the agent's recorded actions and the current screen "
    "state. Trust values the agent read from the live screen, but do not assume an outcome it never showed. Return "
    "JSON only.\n";

Task<Result<AgentStepOutcome>> judge_final_answer(const AutomationAgentServices& services, AutomationTranscript& run,
                                                  std::uint32_t step, std::string answer) {
  std::string screen;
  if (!run.agent.current_app.empty()) {
    // The evaluator's own look: the step's element list stays as the agent saw it.
    if (Result<AppScreen> read = read_app_screen(*services.desktop, run.agent.current_app)) screen = std::move(read->text);
  }
  std::string history;
  for (const std::string& line : transcript_lines(run.agent.transcript.messages)) {
    if (!history.empty()) history += "\n";
    history += line;
  }
  const json body{{"messages", json::array({json{{"role", "system"}, {"content", kJudgeSystem}},
                                            json{{"role", "user"},
                                                 {"content", evaluation_prompt(kAgentPlatformName, run.agent.goal,
                                                                               history, screen, answer)}}})},
                  {"response_format", {{"type", "json_object"}}}};
  auto sending = services.road.send(body, "judge_verdict");
  auto sent = co_await std::move(sending);
  if (!sent) {
    co_return AgentStepOutcome{Kind::halted, "judge error: " + computer_use_error_text(http_failure(sent.error().message))};
  }
  JudgeVerdict verdict = read_judge_verdict(*sent);
  switch (verdict.kind) {
    case JudgeVerdict::Kind::pass:
      co_return AgentStepOutcome{Kind::finished, std::move(answer)};
    case JudgeVerdict::Kind::impossible:
      notify_agent_observer(run, fmt::format("Step {}: judge — task impossible: {}", step, verdict.reason));
      co_return AgentStepOutcome{Kind::finished, answer + "\n\n(Task could not be completed: " + verdict.reason + ")"};
    case JudgeVerdict::Kind::rejected:
      break;
  }
  ++run.judge_rejections;
  if (run.judge_rejections > kJudgeRejectionLimit) {
    co_return AgentStepOutcome{Kind::halted,
                               fmt::format("judge rejected {} times (last: {})", run.judge_rejections, verdict.reason)};
  }
  push_tool_result(run, "Your answer was judged incorrect: " + verdict.reason +
                             ". Try a different approach to find the correct answer.");
  co_return AgentStepOutcome{};
}

}  // namespace

JudgeVerdict read_judge_verdict(const json& reply) {
  std::string content;
  if (reply.is_object() && reply.contains("content") && reply["content"].is_string()) {
    content = reply["content"].get<std::string>();
  }
  const json parsed = tavrin::parse_json_or_discarded(content);
  if (parsed.is_discarded()) {
    return {JudgeVerdict::Kind::rejected,
            "the evaluation verdict was unreadable — re-verify on screen that the goal is fully met, then call done "
            "again citing the concrete on-screen evidence"};
  }
  auto flag = [&](const char* name) {
    return parsed.is_object() && parsed.contains(name) && parsed[name].is_boolean() && parsed[name].get<bool>();
  };
  std::string reason = parsed.is_object() && parsed.contains("reason") && parsed["reason"].is_string()
                           ? parsed["reason"].get<std::string>()
                           : std::string();
  if (flag("pass")) return {JudgeVerdict::Kind::pass, std::move(reason)};
  if (flag("impossible_task")) return {JudgeVerdict::Kind::impossible, std::move(reason)};
  return {JudgeVerdict::Kind::rejected, std::move(reason)};
}

std::string evaluation_prompt(std::string_view platform, std::string_view goal, std::string_view history,
                              std::string_view screen, std::string_view answer) {
  return fmt::format(
      "You are evaluating whether a {} automation agent successfully completed a task.\n"
      "Below is the full conversation history showing every action the agent took, the current screen state (AX "
      "tree), and the agent's final answer.\n"
      "The agent has direct access to live applications — trust its observations from the screen.\n"
      "\n"
      "Task: {}\n"
      "\n"
      "Full agent history:\n"
      "{}\n"
      "\n"
      "Current screen (AX tree):\n"
      "{}\n"
      "\n"
      "Final answer:\n"
      "{}\n"
      "\n"
      "Only reject if:\n"
      "- The agent clearly did not attempt or complete the task\n"
      "- The answer is internally inconsistent (e.g. numbers don't match what it observed)\n"
      "- The answer does not address what was asked\n"
      "- The agent made up content not visible in the AX tree\n"
      "- The current screen contradicts the answer, or the task's expected outcome should be visible on it and is "
      "absent\n"
      "\n"
      "Do NOT reject just because you cannot independently verify the data — the agent read it from a live "
      "application.\n"
      "\n"
      "Set impossible_task to true if the requested feature/section/content genuinely does not exist on the site "
      "(e.g. the agent tried multiple times and the AX tree consistently shows no such element).\n"
      "\n"
      "Respond with JSON only: {{\"pass\": true/false, \"reason\": \"brief explanation\", \"impossible_task\": "
      "true/false}}",
      platform, goal, history, screen, answer);
}

Task<Result<AgentStepOutcome>> execute_agent_tool(const AutomationAgentServices& services, AutomationTranscript& run,
                                                  std::uint32_t step, const AgentToolCall& call) {
  const json& arguments = call.arguments;
  computer::DesktopContext& desktop = *services.desktop;
  const std::string& name = call.name;

  if (name == "click" || name == "right_click" || name == "type") {
    const std::optional<std::size_t> index = index_argument(arguments);
    if (!index) co_return fail(agent_failure(name + " missing index"));
    if (*index >= run.elements.size()) {
      co_return report_step_result(run, step,
                                   fmt::format("No element at index {}. Pick a valid index from the current screen.", *index));
    }
    const ElementRef element = run.elements[*index];
    Status done;
    std::string performed;
    std::string failed;
    if (name == "click") {
      done = computer::invoke_element(desktop, element);
      performed = "Clicked element {}.";
      failed = "Click on element {} failed: {}. Try a different element or approach.";
    } else if (name == "right_click") {
      done = computer::right_click_element(desktop, element);
      performed = "Right-clicked element {}.";
      failed = "Right-click on element {} failed: {}. Try a different element or approach.";
    } else {
      auto submit = arguments.find("submit");
      const bool confirm = submit != arguments.end() && submit->is_boolean() && submit->get<bool>();
      done = computer::type_into_element(desktop, element, text_argument(arguments, "text").value_or(""), confirm);
      performed = "Typed into element {}.";
      failed = "Typing into element {} failed: {}. Try a different element or approach.";
    }
    co_return report_step_result(run, step,
                                 done ? fmt::format(fmt::runtime(performed), *index)
                                      : fmt::format(fmt::runtime(failed), *index, computer_use_error_text(done.error())));
  }
  if (name == "wait") {
    double seconds = 1;
    if (auto found = arguments.find("seconds"); found != arguments.end() && found->is_number()) {
      seconds = found->get<double>();
    }
    seconds = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 10.0) : 1.0;
    // +0.0 so that a clamped -0 prints as 0.
    seconds += 0.0;
    co_await sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(run.wait_unit * seconds));
    co_return report_step_result(run, step, "Waited " + shortest_number(seconds) + "s.");
  }
  if (name == "switch_app") {
    const std::optional<std::string> app = text_argument(arguments, "app_name");
    if (!app) co_return fail(agent_failure("switch_app missing app_name"));
    auto launching = computer::launch_and_focus_app(desktop, *app);
    Status launched = co_await std::move(launching);
    // Made current whatever the launch did, so that the next observation tries it again.
    run.agent.current_app = *app;
    auto focusing = computer::focus_app_window(desktop, *app);
    (void)co_await std::move(focusing);
    co_return report_step_result(run, step,
                                 launched ? "Switched to " + *app + "."
                                          : fmt::format("Tried to switch to {} but couldn't open it ({}). It may not be "
                                                        "installed.",
                                                        *app, computer_use_error_text(launched.error())));
  }
  if (name == "note") {
    co_return report_step_result(run, step, "Noted: " + text_argument(arguments, "text").value_or(""));
  }
  if (name == "read_text") {
    const std::string path = text_argument(arguments, "file_path").value_or("");
    if (!path.empty()) {
      // Only files in the user's folders: the path is the model's choice.
      auto reading = ocr::read_allowed_user_file(path);
      Result<std::string> text = co_await std::move(reading);
      co_return report_step_result(run, step,
                                   text ? "OCR of " + path + ":\n" + *text
                                        : "Could not read " + path + ": " + computer_use_error_text(text.error()));
    }
    const std::string& app = run.agent.current_app;
    computer::DesktopWindowSource windows(desktop);
    Result<std::string> text = ocr::read_app_window_text(app, windows);
    co_return report_step_result(run, step,
                                 text ? "OCR of the " + app + " window:\n" + *text
                                      : "Could not read the " + app + " window: " + computer_use_error_text(text.error()));
  }
  if (name == "done") {
    std::string answer = text_argument(arguments, "answer").value_or("(no answer)");
    co_return co_await judge_final_answer(services, run, step, std::move(answer));
  }
  co_return fail(agent_failure("unknown tool: " + name));
}

}  // namespace tavrin::cua::automation_agent
