#include "cua/replay_run.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/timing_overrides.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "cua/adaptation/adapted_replay.hpp"
#include "cua/bundle/provenance.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/library/workflow_folders.hpp"
#include "cua/harness/runner.hpp"
#include "cua/harness/transport.hpp"
#include "cua/tool_error.hpp"
#include "cua/workflow_model.hpp"
#include "cua/workflows.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kNoAppObservation =
    "(no application selected yet — use switch_app to open the first application this workflow needs)";
constexpr unsigned kLoopWarningLimit = 3;
constexpr std::size_t kRecentScreens = 10;

constexpr TimingMember<ReplayRunTimings> kReplayTimingMembers[] = {
    {"cua_agent_wait_ms", &ReplayRunTimings::agent_wait},
    {"cua_replay_stop_poll_ms", &ReplayRunTimings::stop_poll},
};

void report(const ProgressSink& progress, const std::string& line) {
  if (progress) progress(line);
}

WorkflowReplayOutcome outcome_of(std::string summary, std::string status, bool adjusted) {
  WorkflowReplayOutcome outcome;
  outcome.summary = std::move(summary);
  outcome.status = std::move(status);
  outcome.run_mode = adjusted ? "adjusted" : "exact";
  return outcome;
}

// workflow.json of the workflow as an object; none when it is missing or not a JSON object.
std::optional<json> load_workflow_object(std::string_view name) {
  auto folder = workflow_dir(name);
  if (!folder) return std::nullopt;
  auto text = read_file(*folder / ".tavrin" / "workflow.json");
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The refusal of a loaded workflow that cannot run as saved, if any.
std::optional<Error> saved_workflow_refusal(const json& workflow) {
  if (auto required = workflow.find("requiredVariables");
      required != workflow.end() && required->is_array() && !required->empty()) {
    return agent_failure("This workflow needs input values. Open it and fill in its required inputs before running it");
  }
  if (auto sources = workflow.find("sourceHashes"); sources != workflow.end() && sources->is_object()) {
    for (const auto& [path, digest] : sources->items()) {
      std::error_code ec;
      if (!fs::exists(fs::path(path), ec)) return agent_failure("Workflow input file is missing: " + path);
    }
  }
  return std::nullopt;
}

std::string tool_result_text(const std::string& name) {
  return "Unknown tool " + name + ". Use one of the listed tools.";
}

json tool_message(const std::string& id, std::string content) {
  return json{{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(content)}};
}

// workflow.json of the workflow read as a workflow model; none when it is missing or cannot be read as one
// (then the replay falls back to the agent, saying why on the standard error).
std::optional<ReplayWorkflow> load_structured_workflow(const std::string& name) {
  auto folder = workflow_dir(name);
  if (!folder) return std::nullopt;
  std::error_code ec;
  const fs::path file = *folder / ".tavrin" / "workflow.json";
  if (!fs::exists(file, ec)) return std::nullopt;
  auto text = read_file(file);
  if (!text) return std::nullopt;
  Result<ReplayWorkflow> workflow = parse_replay_workflow(*text);
  if (!workflow) {
    std::fprintf(stderr, "cua: ignoring unparseable sidecar %s/.tavrin/workflow.json (%s); falling back to agent replay\n",
                 folder->string().c_str(), workflow.error().what().c_str());
    return std::nullopt;
  }
  return std::move(*workflow);
}

std::optional<Error> structured_workflow_refusal(const ReplayWorkflow& workflow) {
  if (!workflow.required_variables.empty()) {
    return agent_failure("This workflow needs input values. Open it and fill in its required inputs before running it");
  }
  for (const auto& [path, digest] : workflow.source_hashes) {
    std::error_code ec;
    if (!fs::exists(fs::path(path), ec)) return agent_failure("Workflow input file is missing: " + path);
  }
  return std::nullopt;
}

// Cancels `token` once the replay stop flag is seen, looking every `poll` until `done`.
Task<void> cancel_on_replay_stop(CancelToken token, std::shared_ptr<std::atomic<bool>> done,
                                 std::chrono::milliseconds poll) {
  while (!done->load()) {
    if (replay_stop_flag().load()) {
      token.cancel();
      co_return;
    }
    co_await sleep_for(poll);
  }
}

}  // namespace

nlohmann::ordered_json replay_outcome_record(const WorkflowReplayOutcome& outcome) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["summary"] = outcome.summary;
  out["status"] = outcome.status;
  out["runMode"] = outcome.run_mode;
  if (outcome.step_count) out["stepCount"] = *outcome.step_count;
  if (outcome.completed_step_count) out["completedStepCount"] = *outcome.completed_step_count;
  if (outcome.skipped_step_count) out["skippedStepCount"] = *outcome.skipped_step_count;
  return out;
}

std::optional<std::string> serialize_replay_outcome(const WorkflowReplayOutcome& outcome) {
  try {
    return replay_outcome_record(outcome).dump();
  } catch (const nlohmann::ordered_json::exception&) {
    return std::nullopt;
  }
}

WorkflowReplayOutcome outcome_from_report(const ReplayRunReport& report, bool adjusted) {
  const char* status = report.ended_early                              ? "cancelled"
                       : report.skipped > 0 || !report.not_run.empty() ? "partial"
                                                                       : "success";
  WorkflowReplayOutcome outcome = outcome_of(report.summary, status, adjusted);
  outcome.step_count = report.step_count;
  outcome.completed_step_count = report.completed;
  outcome.skipped_step_count = report.skipped;
  return outcome;
}

ReplayRunTimings replay_run_timings(const TimingOverrides& overrides) {
  ReplayRunTimings timings;
  overrides.shorten(timings, kReplayTimingMembers);
  return timings;
}

bool is_replay_run_timing(std::string_view member) {
  return lists_timing(kReplayTimingMembers, member);
}

std::string normalize_reasoning_effort(const std::optional<std::string>& effort) {
  if (!effort) return "medium";
  std::string word(trim_unicode_space(*effort));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (word == "high" || word == "low") return word;
  return "medium";
}

DesktopRun::DesktopRun(platform::FileLock lock) : lock_(std::move(lock)) {}

DesktopRun::~DesktopRun() { replay_running_flag().store(false); }

Result<std::unique_ptr<DesktopRun>> begin_desktop_run(const InputDesktopProbe& input_desktop, bool require_away) {
  if (auto refusal = check_desktop_ready(probe_desktop_state(input_desktop), require_away)) {
    return fail(agent_failure(std::move(*refusal)));
  }
  auto lock = acquire_desktop_lock();
  if (!lock) return fail(agent_failure(lock.error().what()));
  bool idle = false;
  // The lock goes with `lock` when another run of this process already holds the desktop.
  if (!replay_running_flag().compare_exchange_strong(idle, true)) {
    return fail(agent_failure("an agent run is already in progress"));
  }
  replay_stop_flag().store(false);
  return std::make_unique<DesktopRun>(std::move(*lock));
}

std::string screen_fingerprint(std::string_view observation) {
  std::string bytes(observation);
  bytes.push_back('\xff');
  return fmt::format("tree:{:016x}", siphash13(bytes));
}

std::vector<json> automation_agent_tools() {
  auto tool = [](const char* name, const char* description, json properties, json required) {
    return json{{"type", "function"},
                {"function",
                 {{"name", name},
                  {"description", description},
                  {"parameters", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}}}};
  };
  return {
      tool("wait", "Wait a moment for the application to finish loading or reacting, then observe again.",
           json::object(), json::array()),
      tool("done", "The task is complete, or cannot be completed: give a brief summary of what was accomplished.",
           json{{"summary", {{"type", "string"}}}}, json::array({"summary"})),
  };
}

Task<Result<AgentStepOutcome>> run_agent_step(const HarnessServices& harness, HarnessAgentState& agent,
                                              std::uint32_t step, ProgressSink progress, ReplayRunTimings timings) {
  using Kind = AgentStepOutcome::Kind;
  const std::string app = agent.current_app;
  // Reading an application's window comes with the agent's desktop tools; until then the agent has no
  // application to look at.
  const std::string observation =
      app.empty() ? std::string(kNoAppObservation)
                  : "(no readable window for \"" + app +
                        "\" — it may not be running. Use switch_app to open the right application.)";

  const std::string fingerprint = screen_fingerprint(observation);
  if (std::count(agent.recent_screens.begin(), agent.recent_screens.end(), fingerprint) >= 2) {
    ++agent.loop_warnings;
    if (agent.loop_warnings > kLoopWarningLimit - 1) {
      co_return AgentStepOutcome{Kind::halted, fmt::format("stuck in a loop: the screen kept repeating across {} "
                                                           "loop warnings without progress",
                                                           kLoopWarningLimit)};
    }
    report(progress, fmt::format("Detected possible loop ({}/{}) — warning the model.", agent.loop_warnings,
                                 kLoopWarningLimit));
    agent.transcript.messages.push_back(
        json{{"role", "user"},
             {"content", "WARNING: the screen has not changed after your recent actions — you may be stuck in a "
                         "loop. Try a completely different approach instead of repeating the same action."}});
  }
  agent.recent_screens.push_back(fingerprint);
  while (agent.recent_screens.size() > kRecentScreens) agent.recent_screens.pop_front();

  const std::size_t observed_at = agent.transcript.messages.size();
  agent.transcript.messages.push_back(
      json{{"role", "user"}, {"content", "Current screen of " + app + ":\n" + observation}});

  json body{{"messages", agent.transcript.messages},
            {"tools", automation_agent_tools()},
            {"tool_choice", "required"},
            {"reasoning", {{"effort", agent.transcript.reasoning_effort.value_or("medium")}}}};
  json reply;
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto sending = send_harness_completion(harness, body, "agent_step");
    auto sent = co_await std::move(sending);
    if (sent) {
      reply = std::move(*sent);
      break;
    }
    if (!sent.error().retryable || attempt >= 2 || replay_stop_flag().load()) {
      co_return fail(http_failure(sent.error().message));
    }
    report(progress, fmt::format("model call failed — retrying ({}/{})", attempt + 1, 2));
    auto waiting = wait_before_retry(harness, attempt);
    co_await std::move(waiting);
  }

  const json* calls = reply.is_object() && reply.contains("tool_calls") ? &reply["tool_calls"] : nullptr;
  if (calls == nullptr || !calls->is_array()) co_return fail(agent_failure("no tool_calls in response"));
  if (calls->empty()) co_return fail(agent_failure("empty tool_calls"));
  const json call = (*calls)[0];
  json kept = reply;
  kept["tool_calls"] = json::array({call});
  agent.transcript.messages.push_back(std::move(kept));
  const std::string id = call.is_object() && call.contains("id") && call["id"].is_string() ? call["id"].get<std::string>() : "";
  if (!call.is_object() || !call.contains("function")) {
    co_return fail(agent_failure("tool_call missing function"));
  }
  const json& function = call["function"];
  if (!function.is_object() || !function.contains("name") || !function["name"].is_string()) {
    co_return fail(agent_failure("function missing name"));
  }
  const std::string name = function["name"].get<std::string>();
  json arguments = json::object();
  if (function.contains("arguments") && function["arguments"].is_string()) {
    arguments = parse_tool_arguments(function["arguments"].get_ref<const std::string&>()).value_or(json::object());
  }
  // Every request shows only the current screen; the calls and their results stay.
  agent.transcript.messages.erase(agent.transcript.messages.begin() + static_cast<std::ptrdiff_t>(observed_at));

  if (name == "done") {
    std::string summary = arguments.is_object() && arguments.contains("summary") && arguments["summary"].is_string()
                              ? arguments["summary"].get<std::string>()
                              : std::string();
    if (trim_unicode_space(summary).empty()) summary = "Done.";
    co_return AgentStepOutcome{Kind::finished, std::move(summary)};
  }
  if (name == "wait") {
    report(progress, "Step " + std::to_string(step) + ": waiting");
    auto sleeping = sleep_for(timings.agent_wait);
    co_await std::move(sleeping);
    agent.transcript.messages.push_back(tool_message(id, "Waited."));
    co_return AgentStepOutcome{};
  }
  agent.transcript.messages.push_back(tool_message(id, tool_result_text(name)));
  co_return AgentStepOutcome{};
}

namespace {

// A workflow without a usable workflow.json: the general automation agent works through its step listing.
Task<Result<WorkflowReplayOutcome>> run_agent_replay(CuaServices services, std::string workflow_name, std::string context,
                                                     bool adjusted, bool away, ProgressSink progress,
                                                     ReplayRunTimings timings, std::optional<std::string> reasoning) {
  auto steps = load_replay_workflow(workflow_name);
  if (!steps) co_return fail(io_failure(steps.error().what()));
  if (std::optional<json> saved = load_workflow_object(workflow_name)) {
    if (auto refusal = saved_workflow_refusal(*saved)) co_return fail(std::move(*refusal));
  }
  std::string goal = *steps;
  if (adjusted) goal += "\n\nApply these changes while replaying the workflow: " + context;

  auto run = begin_desktop_run(services.input_desktop, away);
  if (!run) co_return fail(std::move(run.error()));

  HarnessAgentState agent = new_automation_agent_transcript();
  agent.transcript.reasoning_effort = normalize_reasoning_effort(reasoning);
  agent.goal = goal;
  agent.transcript.messages.push_back(
      json{{"role", "user"}, {"content", "Goal: " + goal + "\nCurrent app: " + agent.current_app}});

  const Executor executor = co_await boost::asio::this_coro::executor;
  for (std::uint32_t step = 1; step <= kAgentStepBudget; ++step) {
    if (replay_stop_flag().load()) break;
    CancelToken stop;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    spawn(executor, cancel_on_replay_stop(stop, finished, timings.stop_poll), "replay stop poll");
    auto stepping = with_cancel(run_agent_step(services.harness, agent, step, progress, timings), stop);
    auto stepped = co_await std::move(stepping);
    finished->store(true);
    // A stop drops the step half-way: its work is abandoned at once.
    if (!stepped && stop.cancelled()) break;
    if (!stepped) co_return fail(std::move(stepped.error()));
    const AgentStepOutcome& outcome = *stepped;
    if (outcome.kind == AgentStepOutcome::Kind::finished) co_return outcome_of(outcome.text, "unknown", adjusted);
    if (outcome.kind == AgentStepOutcome::Kind::halted) co_return fail(agent_failure(outcome.text));
    if (step == kAgentStepBudget) {
      co_return fail(agent_failure(fmt::format("step budget {} exhausted", kAgentStepBudget)));
    }
  }
  co_return outcome_of(std::string(kReplayStoppedSummary), "cancelled", adjusted);
}

}  // namespace

Task<Result<WorkflowReplayOutcome>> run_saved_workflow_replay(CuaServices services, std::string workflow_name,
                                                              std::string context, bool away, ProgressSink progress,
                                                              ReplayRunTimings timings, ReplayRunExtras extras) {
  if (auto valid = validate_workflow_name(workflow_name); !valid) co_return fail(agent_failure(valid.error().what()));
  if (auto reviewed = check_import_acknowledged(workflow_name); !reviewed) co_return fail(std::move(reviewed.error()));
  const bool adjusted = !trim_unicode_space(context).empty();
  if (auto steps = load_replay_workflow(workflow_name); !steps) co_return fail(io_failure(steps.error().what()));
  if (services.structured_replay) {
    if (std::optional<ReplayWorkflow> workflow = load_structured_workflow(workflow_name)) {
      if (auto refusal = structured_workflow_refusal(*workflow)) co_return fail(std::move(*refusal));
      auto run = begin_desktop_run(services.input_desktop, away);
      if (!run) co_return fail(std::move(run.error()));
      RunObserver observer = [progress](std::string line) { report(progress, line); };
      AdaptedReplayInputs adapting{
          .context = {.observer = make_agent_observer(observer), .road = harness_tool_call_road(services.harness)},
          .workflow = std::move(*workflow),
          .workflow_name = workflow_name,
          .change_request = context,
          .observer = observer,
          .steps = extras.steps,
          .runner = services.structured_replay,
          .read_roots = services.read_roots,
          .home = platform::home_dir().value_or(fs::path()),
          .publish = services.publish_adjusted,
          .stop_flag = &replay_stop_flag(),
          .events = std::move(extras.adaptation)};
      co_return co_await run_adapted_replay(std::move(adapting));
    }
  }
  co_return co_await run_agent_replay(std::move(services), std::move(workflow_name), std::move(context), adjusted, away,
                                      std::move(progress), timings, std::move(extras.reasoning));
}

}  // namespace tavrin::cua
