#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "cua/automation_agent/automation_agent.hpp"
#include "cua/computer/live.hpp"
#include "cua/harness/transport.hpp"
#include "cua/replay/run/app_probes.hpp"
#include "cua/step_agent/tool_catalogue.hpp"
#include "cua/tool_error.hpp"

namespace tavrin::cua::automation_agent {
namespace {

using nlohmann::json;
using Kind = AgentStepOutcome::Kind;

constexpr std::string_view kNoAppObservation =
    "(no application selected yet — use switch_app to open the first application this workflow needs)";
constexpr unsigned kLoopWarningLimit = 3;
constexpr std::size_t kRecentScreens = 10;
constexpr std::uint32_t kModelAttempts = 3;

bool stop_requested(const AutomationAgentServices& services) {
  return services.stop_flag != nullptr && services.stop_flag->load();
}

struct Observation {
  std::string text;
  std::optional<AgentStepOutcome> halted;
};

void take_screen(AutomationTranscript& run, const std::string& app, AppScreen screen, Observation& observed) {
  observed.text = std::move(screen.text);
  run.elements = std::move(screen.elements);
  run.agent.opened_apps.insert(app);
}

Task<Observation> observe(const AutomationAgentServices& services, AutomationTranscript& run, std::uint32_t step,
                          const std::string& app) {
  Observation observed;
  if (app.empty()) {
    observed.text = std::string(kNoAppObservation);
    run.elements.clear();
    co_return observed;
  }
  computer::DesktopContext& desktop = *services.desktop;
  Result<AppScreen> screen = read_app_screen(desktop, app);
  if (screen) {
    take_screen(run, app, std::move(*screen), observed);
    co_return observed;
  }
  if (run.agent.opened_apps.contains(app)) {
    co_await sleep_for(services.reread_pause);
    screen = read_app_screen(desktop, app);
    if (screen) {
      take_screen(run, app, std::move(*screen), observed);
      co_return observed;
    }
    // Opening it again would only loop: whatever the workflow did closed it.
    observed.halted = AgentStepOutcome{
        Kind::halted, "halting: the \"" + app +
                          "\" window was open earlier in this run and has now disappeared — the workflow likely closed "
                          "or crashed it. Not relaunching (that would loop)."};
    co_return observed;
  }
  notify_agent_observer(run, fmt::format("Step {}: no readable window for {} ({}); opening it.", step, app,
                                         computer_use_error_text(screen.error())));
  auto launching = computer::launch_and_focus_app(desktop, app);
  // Its failure needs no words of its own: the read just after finds no window and says so to the model.
  (void)co_await std::move(launching);
  screen = read_app_screen(desktop, app);
  if (screen) {
    take_screen(run, app, std::move(*screen), observed);
    co_return observed;
  }
  observed.text = "(no readable window for \"" + app +
                  "\" — it may not be running. Use switch_app to open the right application.)";
  run.elements.clear();
  co_return observed;
}

std::string pretty_messages(const std::vector<json>& messages) {
  try {
    return json(messages).dump(2);
  } catch (const json::exception&) {
    return {};
  }
}

class AgentRun final : public AutomationAgentRun {
 public:
  AgentRun(std::shared_ptr<const AutomationAgentServices> services, AutomationTranscript transcript)
      : services_(std::move(services)), transcript_(std::move(transcript)) {}
  Task<Result<AgentStepOutcome>> step(std::uint32_t step) override {
    co_return co_await run_agent_step(*services_, transcript_, step);
  }

 private:
  std::shared_ptr<const AutomationAgentServices> services_;
  AutomationTranscript transcript_;
};

}  // namespace

std::string screen_fingerprint(std::string_view observation) {
  std::string bytes(observation);
  bytes.push_back('\xff');
  return fmt::format("tree:{:016x}", siphash13(bytes));
}

AutomationTranscript new_run_transcript(const AutomationAgentStart& start) {
  AutomationTranscript run;
  run.agent = new_automation_agent_transcript();
  run.agent.transcript.reasoning_effort = start.effort;
  run.agent.goal = start.goal;
  run.agent.transcript.messages.push_back(
      json{{"role", "user"}, {"content", "Goal: " + start.goal + "\nCurrent app: " + run.agent.current_app}});
  run.observer = start.observer;
  run.wait_unit = start.wait_unit;
  return run;
}

Result<AppScreen> read_app_screen(computer::DesktopContext& desktop, std::string_view app) {
  std::optional<ElementRef> root;
  if (std::optional<std::uint32_t> pid = computer::find_running_app(desktop, app)) {
    if (std::optional<std::uint32_t> window = computer::find_process_window(desktop, *pid)) {
      root = computer::element_from_window(desktop, *window);
    }
  }
  if (!root) return fail(ax_failure("no focused window for " + std::string(app)));
  AppScreen screen;
  computer::WalkLimits limits;
  std::string tree = computer::render_element_subtree(desktop, *root, screen.elements, limits, computer::kUnlimitedBudget);
  screen.text = computer::compact_tree_text(tree);
  return screen;
}

Task<Result<AgentStepOutcome>> run_agent_step(const AutomationAgentServices& services, AutomationTranscript& run,
                                              std::uint32_t step) {
  std::vector<json>& messages = run.agent.transcript.messages;
  const std::string app = run.agent.current_app;
  Observation observed = co_await observe(services, run, step, app);
  if (observed.halted) co_return std::move(*observed.halted);

  const std::string fingerprint = screen_fingerprint(observed.text);
  if (std::count(run.agent.recent_screens.begin(), run.agent.recent_screens.end(), fingerprint) >= 2) {
    ++run.agent.loop_warnings;
    if (run.agent.loop_warnings > kLoopWarningLimit - 1) {
      co_return AgentStepOutcome{Kind::halted, fmt::format("stuck in a loop: the screen kept repeating across {} loop "
                                                           "warnings without progress",
                                                           kLoopWarningLimit)};
    }
    notify_agent_observer(run, fmt::format("Detected possible loop ({}/{}) — warning the model.",
                                           run.agent.loop_warnings, kLoopWarningLimit));
    messages.push_back(json{{"role", "user"},
                            {"content", "WARNING: the screen has not changed after your recent actions — you may be "
                                        "stuck in a loop. Try a completely different approach instead of repeating "
                                        "the same action."}});
  }
  run.agent.recent_screens.push_back(fingerprint);
  while (run.agent.recent_screens.size() > kRecentScreens) run.agent.recent_screens.pop_front();

  std::string content;
  if (!observed.text.empty()) {
    content = "Current screen of " + app + ":\n" + observed.text;
  } else {
    content = (app.empty() ? std::string("No application is focused yet") : "Couldn't read the screen of " + app) +
              ". Use switch_app to focus the application this task needs before doing anything else.";
  }
  const std::size_t observed_at = messages.size();
  messages.push_back(json{{"role", "user"}, {"content", std::move(content)}});

  const json body{{"messages", messages},
                  {"tools", step_agent::element_action_tool_definitions()},
                  {"tool_choice", "required"},
                  {"reasoning", {{"effort", run.agent.transcript.reasoning_effort.value_or("medium")}}}};
  json reply;
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto sending = services.road.send(body, "agent_step");
    auto sent = co_await std::move(sending);
    if (sent) {
      reply = std::move(*sent);
      break;
    }
    if (!sent.error().retryable || attempt + 1 >= kModelAttempts || stop_requested(services)) {
      co_return fail(http_failure(sent.error().message));
    }
    notify_agent_observer(run, fmt::format("model call failed — retrying ({}/{})", attempt + 1, kModelAttempts - 1));
    auto waiting = services.road.wait(attempt);
    co_await std::move(waiting);
  }

  const json* calls = reply.is_object() && reply.contains("tool_calls") ? &reply["tool_calls"] : nullptr;
  if (calls == nullptr || !calls->is_array()) co_return fail(agent_failure("no tool_calls in response"));
  if (calls->empty()) co_return fail(agent_failure("empty tool_calls"));
  const json first = (*calls)[0];
  json kept = reply;
  kept["tool_calls"] = json::array({first});
  messages.push_back(std::move(kept));
  AgentToolCall call;
  if (first.is_object() && first.contains("id") && first["id"].is_string()) call.id = first["id"].get<std::string>();
  if (!first.is_object() || !first.contains("function")) co_return fail(agent_failure("tool_call missing function"));
  const json& function = first["function"];
  if (!function.is_object() || !function.contains("name") || !function["name"].is_string()) {
    co_return fail(agent_failure("function missing name"));
  }
  call.name = function["name"].get<std::string>();
  call.arguments = json::object();
  if (function.contains("arguments") && function["arguments"].is_string()) {
    std::optional<json> parsed = parse_tool_arguments(function["arguments"].get_ref<const std::string&>());
    if (parsed && parsed->is_object()) call.arguments = std::move(*parsed);
  }

  run.pending_tool_call_id = call.id;
  if (services.turn_dump_dir)
    ignore_error(write_turn_log(*services.turn_dump_dir, step, pretty_messages(messages)),
                 "the turn dump is a debugging aid; the step goes on without it");
  // Every request shows only the current screen; the calls, their results and the warnings stay.
  messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(observed_at));

  auto executing = execute_agent_tool(services, run, step, call);
  Result<AgentStepOutcome> outcome = co_await std::move(executing);
  if ((call.name == "type" || call.name == "click") && !run.agent.current_app.empty()) {
    co_await replay::wait_for_window_settle(*services.desktop, services.settle, run.agent.current_app);
  }
  co_return outcome;
}

AutomationAgentMaker make_automation_agent(AutomationAgentServices services) {
  auto shared = std::make_shared<const AutomationAgentServices>(std::move(services));
  return [shared](AutomationAgentStart start) -> std::unique_ptr<AutomationAgentRun> {
    return std::make_unique<AgentRun>(shared, new_run_transcript(start));
  };
}

void notify_agent_observer(const AutomationTranscript& run, const std::string& text) {
  if (run.observer) run.observer(text);
}

void push_tool_result(AutomationTranscript& run, std::string text) {
  run.agent.transcript.messages.push_back(
      json{{"role", "tool"}, {"tool_call_id", run.pending_tool_call_id}, {"content", std::move(text)}});
}

AgentStepOutcome report_step_result(AutomationTranscript& run, std::uint32_t step, std::string text) {
  notify_agent_observer(run, fmt::format("Step {}: {}", step, text));
  push_tool_result(run, std::move(text));
  return AgentStepOutcome{};
}

std::vector<std::string> transcript_lines(const std::vector<json>& messages) {
  std::vector<std::string> lines;
  for (const json& message : messages) {
    if (!message.is_object() || !message.contains("role") || !message["role"].is_string() ||
        !message.contains("content")) {
      continue;
    }
    const json& content = message["content"];
    lines.push_back(message["role"].get<std::string>() + ": " + (content.is_string() ? content.get<std::string>() : ""));
  }
  return lines;
}

Status write_turn_log(const std::filesystem::path& folder, std::uint32_t step, std::string_view text) {
  if (Status made = ensure_private_dir(folder); !made) return fail(io_failure(made.error().what()));
  Status written = atomic_write_file(folder / fmt::format("turn_{:02}.txt", step), text, {.mode = 0600, .durable = false});
  if (!written) return fail(io_failure(written.error().what()));
  return {};
}

}  // namespace tavrin::cua::automation_agent
