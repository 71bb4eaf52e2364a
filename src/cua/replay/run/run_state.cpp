#include "cua/replay/run/run_state.hpp"

#include <utility>

#include "core/text.hpp"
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

void RunState::finish_skipped(std::uint8_t mode, std::optional<std::string> entry) {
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

void RunState::add_not_run(std::string_view text) {
  not_run.push_back("step " + std::to_string(number()) + ": " + clip_with_ellipsis(text, 60));
}

}  // namespace tavrin::cua::replay
