// Wall-clock time as Unix epoch milliseconds (or nanoseconds), and RFC 3339 timestamps to and from it.
// Parsing takes any UTC offset, any number of fraction digits (beyond nanoseconds they are cut),
// 'T' or 't', 'Z' or 'z', and refuses impossible dates and times (Feb 30, hour 24, second 60).
//
//   parse_rfc3339_ms("2024-02-29T23:59:59.5+01:00")  -> 1709247599500
//   format_rfc3339(1709247599500)                    -> "2024-02-29T22:59:59.500Z"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace tavrin {

// The wall clock of `clock` in Unix milliseconds (nanoseconds); callers with a services record pass its clock.
std::int64_t now_epoch_ms(const Clock& clock = real_clock());
std::int64_t now_epoch_ns(const Clock& clock = real_clock());

// Years 0000 to 9999. A fraction finer than the result is cut toward the past. Error code "invalid_time".
[[nodiscard]] Result<std::int64_t> parse_rfc3339_ms(std::string_view text);
// Limited to what int64 nanoseconds hold (years 1678 to 2261).
[[nodiscard]] Result<std::int64_t> parse_rfc3339_ns(std::string_view text);

enum class UtcSuffix { z, offset };  // "Z" or "+00:00"

// Always UTC. `fraction_digits` 0 to 9 (typically 0, 3, 6 or 9); digits finer than the input are zeros.
std::string format_rfc3339(std::int64_t epoch_ms, int fraction_digits = 3, UtcSuffix suffix = UtcSuffix::z);
std::string format_rfc3339_ns(std::int64_t epoch_ns, int fraction_digits = 9, UtcSuffix suffix = UtcSuffix::z);
// The fewest of 0, 3, 6 or 9 fraction digits that hold the instant exactly.
int shortest_fraction_digits(std::int64_t epoch_ns);

// A proleptic Gregorian date, and its days since 1970-01-01. Any year; days_from_civil takes the month and
// day as given (1 to 12, 1 to 31), so a caller reading outside input checks them first.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

}  // namespace tavrin
