// Shortened waits: millisecond counts by name ("supervisor_poll_ms": 5), through which tests make the
// program's long waits short. The program reads them once at start-up (app/timings.hpp, from the
// environment variable TAVRIN_TIMINGS) and hands them to the owner of each timings record, which takes
// the members it knows; tests set the records themselves.
//
//   RelayTimings timings = relay_timings(overrides);  // overrides.shortened<RelayTimings>(kTimingMembers) inside
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin {

// One wait of a timings record as its owner lists them: the name the overrides give it, and the field.
template <class Record>
struct TimingMember {
  std::string_view name;
  std::chrono::milliseconds Record::*field;
};

// Whether `members` lists `name`.
template <class Members>
bool lists_timing(const Members& members, std::string_view name) {
  return std::ranges::any_of(members, [&](const auto& member) { return member.name == name; });
}

class TimingOverrides {
 public:
  TimingOverrides() = default;
  // A JSON object of unsigned millisecond counts (each capped at 2^31 ms); fails when `text` is not a JSON
  // object. Members whose value is not an unsigned number are kept out and named by `rejected`.
  [[nodiscard]] static Result<TimingOverrides> parse(std::string_view text);

  std::optional<std::chrono::milliseconds> find(std::string_view member) const;
  std::vector<std::string> names() const;
  const std::vector<std::string>& rejected() const { return rejected_; }

  // Shortens each wait of `record` that is named here; a count may only shorten a wait, never lengthen
  // it. `members` lists {name, pointer to the record's member}.
  template <class Record, class Members>
  void shorten(Record& record, const Members& members) const {
    for (const auto& member : members) {
      if (auto asked = find(member.name)) record.*member.field = std::min(record.*member.field, *asked);
    }
  }
  // A `Record` as it starts, with the waits `members` lists shortened: what each owner's timings read gives.
  template <class Record, class Members>
  Record shortened(const Members& members) const {
    Record record;
    shorten(record, members);
    return record;
  }

 private:
  std::map<std::string, std::chrono::milliseconds, std::less<>> counts_;
  std::vector<std::string> rejected_;
};

}  // namespace tavrin
