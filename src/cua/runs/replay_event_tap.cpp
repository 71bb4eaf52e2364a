#include "cua/runs/replay_event_tap.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cua/harness/debug_log.hpp"

namespace tavrin::cua {
namespace {

const char* phase_text(StepPhase phase) {
  switch (phase) {
    case StepPhase::start: return "start";
    case StepPhase::substep: return "substep";
    case StepPhase::done: return "done";
    case StepPhase::skipped: return "skipped";
  }
  return "start";
}

const char* mode_text(StepMode mode) {
  switch (mode) {
    case StepMode::fast: return "fast";
    case StepMode::agent: return "agent";
    case StepMode::corrected: return "corrected";
  }
  return "fast";
}

std::uint64_t count_of(const std::vector<AdaptationOutcome>& steps, AdaptationOutcome outcome) {
  return static_cast<std::uint64_t>(std::count(steps.begin(), steps.end(), outcome));
}

}  // namespace

std::pair<std::string, nlohmann::json> replay_event_record(const ReplayEvent& event) {
  using nlohmann::json;
  if (const auto* step = std::get_if<StepProgressEvent>(&event)) {
    return {"step", json{{"index", step->index}, {"total", step->total}, {"phase", phase_text(step->phase)},
                         {"mode", mode_text(step->mode)}}};
  }
  if (const auto* summary = std::get_if<AdaptationSummaryEvent>(&event)) {
    return {"adjusted", json{{"unchanged", count_of(summary->steps, AdaptationOutcome::unchanged)},
                             {"adjusted", count_of(summary->steps, AdaptationOutcome::adjusted)},
                             {"removed", count_of(summary->steps, AdaptationOutcome::removed)},
                             {"inserted", static_cast<std::uint64_t>(summary->inserted.size())}}};
  }
  if (const auto* item = std::get_if<LoopItemEvent>(&event)) {
    return {"item", json{{"index", item->index}, {"count", item->count}, {"start", item->start}, {"end", item->end},
                         {"steps", item->steps}}};
  }
  return {"loop_finished", json::object()};
}

ReplayObserver wrap_replay_observer(ReplayObserver observer, std::shared_ptr<DebugLogWriter> log) {
  return std::make_shared<const std::function<void(const ReplayEvent&)>>(
      [observer = std::move(observer), log = std::move(log)](const ReplayEvent& event) {
        auto [kind, fields] = replay_event_record(event);
        // The record is written (and the log's locks released) before the observer reacts.
        debug_log_record(log, kind, std::move(fields));
        if (observer && *observer) (*observer)(event);
      });
}

}  // namespace tavrin::cua
