#include "model_supervisor/timings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavrin::model_supervisor {
namespace {

std::mutex g_override_mutex;
std::optional<SupervisorTimings> g_override;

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

SupervisorTimings supervisor_timings() {
  {
    std::lock_guard lock(g_override_mutex);
    if (g_override) return *g_override;
  }
  SupervisorTimings timings;
  const char* text = std::getenv("TAVRIN_TIMINGS");
  if (text == nullptr || *text == '\0') return timings;
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return timings;  // the desktop start-up reports it
  for (const Member& member : kMembers) {
    auto it = parsed->find(std::string(member.name));
    if (it == parsed->end() || !it->is_number_unsigned()) continue;
    const std::chrono::milliseconds asked(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1U << 31));
    timings.*member.field = member.may_lengthen ? std::min(asked, kLongestStopLimit)
                                                : std::min(timings.*member.field, asked);
  }
  return timings;
}

void set_supervisor_timings_for_testing(std::optional<SupervisorTimings> timings) {
  std::lock_guard lock(g_override_mutex);
  g_override = timings;
}

}  // namespace tavrin::model_supervisor
