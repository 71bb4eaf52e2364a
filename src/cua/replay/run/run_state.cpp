#include "cua/replay/run/run_state.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"
#include "cua/browser_names.hpp"
#include "cua/computer/live.hpp"
#include "cua/replay/run/values.hpp"

namespace tavrin::cua::replay {

namespace {

constexpr TimingMember<ReplayTimings> kReplayTimingMembers[] = {
    {"cua_replay_settle_poll_ms", &ReplayTimings::settle_poll},
};

}  // namespace

ReplayTimings replay_timings(const TimingOverrides& overrides) {
  return overrides.shortened<ReplayTimings>(kReplayTimingMembers);
}

bool is_replay_timing(std::string_view member) { return lists_timing(kReplayTimingMembers, member); }

RunState::RunState(const ReplayWorkflow& workflow_in, ReplayServices& services_in, RunObserver observer_in,
                   StepProgressSink progress_in)
    : workflow(workflow_in),
      services(services_in),
      steps(workflow_in.steps),
      count(workflow_in.steps.size()),
      observer(std::move(observer_in)),
      progress(std::move(progress_in)) {}

std::string RunState::step_app() const { return current_app.empty() ? step().app : current_app; }

void RunState::report(std::string line) const {
  if (observer) observer(std::move(line));
}

std::string RunState::step_line(std::string_view text) const {
  std::string line = "Step " + std::to_string(number()) + "/" + std::to_string(count) + " ";
  line += text;
  return line;
}

void RunState::send_progress(std::uint8_t phase, std::uint8_t mode) const {
  if (progress) {
    progress(StepProgress{static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(count), phase, mode});
  }
}

void RunState::finish_done(std::uint8_t mode) {
  send_progress(kPhaseDone, mode);
  ++index;
}

PathOutcome RunState::cut_by_stop(std::uint8_t mode) {
  report("Replay stopped.");
  stop_reported = true;
  send_progress(kPhaseSkipped, mode);
  ++skipped;
  ++index;
  return PathOutcome::stopped;
}

void RunState::finish_skipped(std::uint8_t mode, std::optional<std::string> entry) {
  const ReplayStep& current = step();
  const bool web = (current.selector && current.selector->dom) || current.action_type == "navigate";
  if (web && !page_driver && page_problem) {
    note_skip_reason(*page_problem);
  } else if (web && page_driver && page_browser_closed()) {
    // Named as a whole: its steps may carry another of its names ("chrome" for Chromium) each.
    note_skip_reason("the browser closed while the replay drove its page, so its page steps could not be driven; "
                     "open it with the Tavrin browser extension connected and replay again");
  } else if (std::optional<std::string> problem = app_problem(step_app())) {
    note_skip_reason(std::move(*problem));
  }
  ++skipped;
  send_progress(kPhaseSkipped, mode);
  if (is_side_effecting_action(step().action_type)) {
    if (entry) {
      not_run.push_back("step " + std::to_string(number()) + ": " + *entry);
    } else {
      add_not_run(step().hint);
    }
  }
  ++index;
}

std::optional<std::string> RunState::app_problem(std::string_view app) const {
  if (auto it = app_problems.find(app); it != app_problems.end()) return it->second;
  return std::nullopt;
}

bool RunState::page_browser_closed() const {
  const std::optional<std::string> family = browser_family(step().app);
  if (!family || services.desktop == nullptr) return false;
  for (const auto& [pid, name] : computer::process_name_map(desktop())) {
    if (browser_family(name) == family) return false;
  }
  return true;
}

void RunState::note_skip_reason(std::string reason) {
  if (std::find(skip_reasons.begin(), skip_reasons.end(), reason) == skip_reasons.end()) {
    skip_reasons.push_back(std::move(reason));
  }
}

void RunState::add_not_run(std::string_view text) {
  not_run.push_back("step " + std::to_string(number()) + ": " + clip_with_ellipsis(text, 60));
}

}  // namespace tavrin::cua::replay
