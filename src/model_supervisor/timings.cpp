#include "model_supervisor/timings.hpp"

#include <algorithm>

namespace tavrin::model_supervisor {
namespace {

struct Member {
  std::string_view name;
  std::chrono::milliseconds SupervisorTimings::*field;
  // A stop limit only bounds how long a dying tree is waited for, so it may also be lengthened (up to
  // kLongestStopLimit): sanitizer-built trees on a loaded machine can take longer than the default to go.
  bool may_lengthen = false;
};

constexpr std::chrono::milliseconds kLongestStopLimit{std::chrono::seconds(30)};

constexpr Member kMembers[] = {
    {"supervisor_stop_descendants_ms", &SupervisorTimings::stop_descendants, true},
    {"supervisor_stop_child_ms", &SupervisorTimings::stop_child, true},
    {"supervisor_poll_ms", &SupervisorTimings::poll},
    {"local_health_probe_ms", &SupervisorTimings::health_probe},
    {"asr_readiness_ms", &SupervisorTimings::asr_readiness},
    {"model_change_pause_ms", &SupervisorTimings::model_change_pause},
    {"asr_readiness_pause_ms", &SupervisorTimings::asr_readiness_pause},
};

}  // namespace

bool is_supervisor_timing(std::string_view member) {
  return std::any_of(std::begin(kMembers), std::end(kMembers), [&](const Member& m) { return m.name == member; });
}

SupervisorTimings supervisor_timings(const TimingOverrides& overrides) {
  SupervisorTimings timings;
  for (const Member& member : kMembers) {
    const auto asked = overrides.find(member.name);
    if (!asked) continue;
    timings.*member.field = member.may_lengthen ? std::min(*asked, kLongestStopLimit)
                                                : std::min(timings.*member.field, *asked);
  }
  return timings;
}

}  // namespace tavrin::model_supervisor
