// The time zone the to-do extraction reads and writes local times in: the machine's own in the program,
// a named one in tests (which pin a zone with daylight saving time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace date {
class time_zone;
}

namespace tavrin::memory::radar::extraction {

class LocalZone {
 public:
  // The machine's zone; UTC when it cannot be told.
  static LocalZone current();
  // An IANA name ("Europe/Berlin"): "unknown time zone: <name>" otherwise.
  [[nodiscard]] static Result<LocalZone> named(std::string_view name);

  // The instant showing this local wall-clock time (Unix ms as if local were UTC): the earlier of two
  // showings; none when the clock skips it.
  [[nodiscard]] std::optional<std::int64_t> local_to_utc_ms(std::int64_t local_ms) const;
  // The wall-clock reading of an instant, as Unix ms of that reading taken as UTC.
  [[nodiscard]] std::int64_t utc_to_local_ms(std::int64_t utc_ms) const;
  // The offset from UTC at an instant, in minutes.
  [[nodiscard]] int offset_minutes_at(std::int64_t utc_ms) const;

 private:
  explicit LocalZone(const date::time_zone* zone) : zone_(zone) {}
  const date::time_zone* zone_;  // never null; the tz database lives as long as the process
};

}  // namespace tavrin::memory::radar::extraction
