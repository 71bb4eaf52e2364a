// The replay event tap: every event a replay run reports to its observer is first written as a record to
// the computer-use debug log, then handed on unchanged. The tap is itself an observer, so it stands
// wherever one is expected; without a wrapped observer the event is recorded and dropped.
//
//   ReplayObserver observer = wrap_replay_observer(interface_observer);
//   (*observer)(StepProgressEvent{.index = 0, .total = 3, .phase = StepPhase::start});
#pragma once

#include "cua/harness/debug_log.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::cua {

enum class StepPhase { start, substep, done, skipped };
enum class StepMode { fast, agent, corrected };

struct StepProgressEvent {
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  StepPhase phase = StepPhase::start;
  StepMode mode = StepMode::fast;
};

enum class AdaptationOutcome { unchanged, adjusted, removed };

struct AdaptationSummaryEvent {
  std::vector<AdaptationOutcome> steps{};  // one per step of the workflow
  std::vector<std::string> inserted{};     // the steps the adaptation adds
};

struct LoopItemEvent {
  std::vector<std::string> steps{};  // the texts of the item's step entries
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string item{};  // what the item is; not recorded
};

struct LoopFinishedEvent {
  std::string summary{};  // not recorded
};

using ReplayEvent = std::variant<StepProgressEvent, AdaptationSummaryEvent, LoopItemEvent, LoopFinishedEvent>;
using ReplayObserver = std::shared_ptr<const std::function<void(const ReplayEvent&)>>;

// The debug log record of an event: its kind ("step", "adjusted", "item", "loop_finished") and fields.
std::pair<std::string, nlohmann::json> replay_event_record(const ReplayEvent& event);

// The tap around `observer` (which may be none): each event is recorded in `log` (none: nowhere) first.
ReplayObserver wrap_replay_observer(ReplayObserver observer, std::shared_ptr<DebugLogWriter> log);

}  // namespace tavrin::cua
