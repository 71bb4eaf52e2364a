// A schedule's next runs, one after another, as the tests compare them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "scheduler/schedule_rules.hpp"
#include "support/utc_clock.hpp"

namespace tavrin::test {

// The `count` runs after `after` (each from the one before), shown as UTC minutes; the first failure ends it.
inline Result<std::vector<std::string>> successive_runs(const scheduler::TaskSchedule& schedule, std::int64_t after, std::size_t count) {
  std::vector<std::string> runs;
  for (std::size_t i = 0; i < count; ++i) {
    TAVRIN_ASSIGN_OR_RETURN(after, scheduler::next_occurrence(schedule, after));
    runs.push_back(utc_shown(after));
  }
  return runs;
}

}  // namespace tavrin::test
