#include "cua/runs/replay_run.hpp"

#include <algorithm>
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
#include "database/record_fields.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;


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
  // The library's reader, whose line names the workflow, not the profile folder it lies in.
  return library::parse_library_workflow(name, *text);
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
                                 std::shared_ptr<const ReplayFlags> flags, std::chrono::milliseconds poll) {
  while (!done->load()) {
    if (flags->stop.load()) {
      token.cancel();
      co_return;
    }
    co_await sleep_for(poll);
  }
}

}  // namespace

nlohmann::ordered_json replay_outcome_record(const WorkflowReplayOutcome& outcome) {
  nlohmann::ordered_json out = database::record_json(outcome, TAVRIN_RECORD_FIELDS(summary, status, run_mode));
  // A summary quoting a window title with a bad byte still makes a record: JSON text holds only UTF-8.
  out["summary"] = lossy_utf8(outcome.summary);
  if (outcome.step_count) out["stepCount"] = *outcome.step_count;
  if (outcome.completed_step_count) out["completedStepCount"] = *outcome.completed_step_count;
  if (outcome.skipped_step_count) out["skippedStepCount"] = *outcome.skipped_step_count;
  return out;
}

std::string write_outcome_json(const WorkflowReplayOutcome& outcome) { return replay_outcome_record(outcome).dump(); }

WorkflowReplayOutcome outcome_from_report(const ReplayRunReport& report, bool adjusted) {
  const char* status = report.ended_early                              ? "cancelled"
                       : report.skipped > 0 || !report.not_run.empty() || report.completed < report.step_count
                           ? "partial"
                           : "success";
  WorkflowReplayOutcome outcome = outcome_of(report.summary, status, adjusted);
  outcome.step_count = report.step_count;
  outcome.completed_step_count = report.completed;
  outcome.skipped_step_count = report.skipped;
  return outcome;
}

ReplayRunTimings replay_run_timings(const TimingOverrides& overrides) {
  return overrides.shortened<ReplayRunTimings>(kReplayTimingMembers);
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

DesktopRun::DesktopRun(platform::FileLock lock, std::shared_ptr<ReplayFlags> flags)
    : lock_(std::move(lock)), flags_(std::move(flags)) {}

DesktopRun::~DesktopRun() { flags_->running.store(false); }

Result<std::unique_ptr<DesktopRun>> begin_desktop_run(const InputDesktopProbe& input_desktop, bool require_away,
                                                      std::shared_ptr<ReplayFlags> flags) {
  if (auto refusal = check_desktop_ready(probe_desktop_state(input_desktop), require_away)) {
    return fail(agent_failure(std::move(*refusal)));
  }
  auto lock = acquire_desktop_lock();
  if (!lock) return fail(agent_failure(lock.error().what()));
  bool idle = false;
  // The lock goes with `lock` when another run of this process already holds the desktop.
  if (!flags->running.compare_exchange_strong(idle, true)) {
    return fail(agent_failure("an agent run is already in progress"));
  }
  flags->stop.store(false);
  return std::make_unique<DesktopRun>(std::move(*lock), std::move(flags));
}

namespace {

// The desktop gate of one replay; a stop of this very run that came before it stays raised after it.
Result<std::unique_ptr<DesktopRun>> take_replay_desktop(const CuaServices& services, bool away,
                                                        const std::optional<CancelToken>& stop) {
  auto run = begin_desktop_run(services.input_desktop, away, services.replay_flags);
  if (run && stop && stop->cancelled()) services.replay_flags->stop.store(true);
  return run;
}

// A workflow without a usable workflow.json: the general automation agent works through its step listing.
Task<Result<WorkflowReplayOutcome>> run_agent_replay(CuaServices services, std::string workflow_name, std::string context,
                                                     bool adjusted, bool away, ProgressSink progress,
                                                     ReplayRunTimings timings, std::optional<std::string> reasoning,
                                                     std::optional<CancelToken> run_stop) {
  auto steps = load_replay_workflow(workflow_name);
  if (!steps) co_return fail(io_failure(steps.error().what()));
  // With a structured runner this road means the workflow file did not read as a workflow and is ignored
  // whole, as its warning says; without one, the file's own inputs and sources still hold the run back.
  if (!services.structured_replay) {
    if (std::optional<json> saved = load_workflow_object(workflow_name)) {
      if (auto refusal = saved_workflow_refusal(*saved)) co_return fail(std::move(*refusal));
    }
  }
  std::string goal = *steps;
  if (adjusted) goal += "\n\nApply these changes while replaying the workflow: " + context;

  auto run = take_replay_desktop(services, away, run_stop);
  if (!run) co_return fail(std::move(run.error()));
  if (services.desktop_run_began) services.desktop_run_began();
  if (!services.automation_agent) co_return fail(agent_failure("the automation agent is not available in this process"));

  std::unique_ptr<AutomationAgentRun> agent = services.automation_agent(
      {.goal = goal, .effort = normalize_reasoning_effort(reasoning), .observer = progress, .wait_unit = timings.agent_wait});

  const Executor executor = co_await boost::asio::this_coro::executor;
  for (std::uint32_t step = 1; step <= kAgentStepBudget; ++step) {
    if (services.replay_flags->stop.load()) break;
    CancelToken stop;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    spawn(executor, cancel_on_replay_stop(stop, finished, services.replay_flags, timings.stop_poll), "replay stop poll");
    auto stepping = with_cancel(agent->step(step), stop);
    auto stepped = co_await std::move(stepping);
    finished->store(true);
    // A stop drops the step half-way: its work is abandoned at once. A step that failed because it saw the
    // flag before the poll did was stopped as well.
    if (!stepped && (stop.cancelled() || services.replay_flags->stop.load())) break;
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
  // A name with no folder at all is said as such, not as the step list file that is not there.
  if (auto folder = workflow_dir(workflow_name); folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*folder, ec)) {
      co_return fail(agent_failure("no saved workflow is named \"" + workflow_name + "\""));
    }
  }
  // A folder without its step list is no saved workflow, approved or not.
  if (auto steps = load_replay_workflow(workflow_name); !steps) co_return fail(io_failure(steps.error().what()));
  if (auto reviewed = check_import_acknowledged(workflow_name); !reviewed) co_return fail(std::move(reviewed.error()));
  // Acknowledged or not, an imported workflow's steps were written elsewhere; a copy carries the record
  // too. A record that cannot be looked for counts as one.
  const auto provenance = read_import_provenance(workflow_name);
  const WorkflowOrigin origin =
      !provenance || provenance->has_value() ? WorkflowOrigin::imported : WorkflowOrigin::recorded;
  const bool adjusted = !trim_unicode_space(context).empty();
  if (services.structured_replay) {
    if (std::optional<ReplayWorkflow> workflow = load_structured_workflow(workflow_name)) {
      if (auto refusal = structured_workflow_refusal(*workflow)) co_return fail(std::move(*refusal));
      auto run = take_replay_desktop(services, away, extras.stop);
      if (!run) co_return fail(std::move(run.error()));
      if (services.desktop_run_began) services.desktop_run_began();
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
          .stop_flag = &services.replay_flags->stop,
          .events = tapped_adaptation_events(std::move(extras.adaptation), services.harness.debug_log),
          .effort = normalize_reasoning_effort(extras.reasoning),
          .origin = origin};
      const std::shared_ptr<ReplayFlags> flags = services.replay_flags;
      auto adapting_run = run_adapted_replay(std::move(adapting));
      Result<WorkflowReplayOutcome> replayed = co_await std::move(adapting_run);
      // The desktop gate cleared the flag, so a raised one is a stop of this run that broke a step off.
      if (!replayed && flags->stop.load()) co_return outcome_of(std::string(kReplayStoppedSummary), "cancelled", adjusted);
      co_return replayed;
    }
  }
  co_return co_await run_agent_replay(std::move(services), std::move(workflow_name), std::move(context), adjusted, away,
                                      std::move(progress), timings, std::move(extras.reasoning), std::move(extras.stop));
}

}  // namespace tavrin::cua
