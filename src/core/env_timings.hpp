// The environment variable TAVRIN_TIMINGS: a JSON object of millisecond counts through which tests
// shorten the program's long waits. Each subsystem's timings record reads its own members from it.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

namespace tavrin {

// The member's unsigned count (capped at 2^31 ms); none when the variable is unset or not a JSON object,
// or the member is missing or not an unsigned number.
std::optional<std::chrono::milliseconds> env_timing(std::string_view member);

// Shortens each wait of `record` that the variable names; a test may only shorten a wait, never
// lengthen it. `members` lists {name, pointer to the record's member}.
template <class Record, class Members>
void shorten_from_env_timings(Record& record, const Members& members) {
  for (const auto& member : members) {
    if (auto asked = env_timing(member.name)) record.*member.field = std::min(record.*member.field, *asked);
  }
}

}  // namespace tavrin
