#include "core/time.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace tavrin {
namespace {
namespace time_impl {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Value of text[pos, pos + n) if all are ASCII digits, else -1.
int digits_at(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

struct Instant {
  std::int64_t seconds;  // since the epoch, UTC
  std::int64_t nanos;    // 0 .. 999'999'999
};

Result<Instant> parse_instant(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("invalid RFC 3339 timestamp \"{}\": {}", text.substr(0, 64), why), "invalid_time");
  };
  // 0    5  8  11 14 17
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM)
  const int year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  const int hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' ||
      text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return bad("not of the form YYYY-MM-DDTHH:MM:SS");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return bad("day out of range for the month");
  }
  if (hour > 23 || minute > 59 || second > 59) return bad("time of day out of range");

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    std::int64_t scale = kNanosPerSecond / 10;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("no digits after '.'");
  }

  std::int64_t offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int oh = digits_at(text, pos + 1, 2), om = digits_at(text, pos + 4, 2);
    if (oh < 0 || om < 0 || text[pos + 3] != ':') return bad("malformed UTC offset");
    if (oh > 23 || om > 59) return bad("UTC offset out of range");
    offset_seconds = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing 'Z' or UTC offset");
  }
  if (pos != text.size()) return bad("unexpected text after the offset");

  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return Instant{days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds, nanos};
}

std::string format_instant(Instant t, int fraction_digits, UtcSuffix suffix) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t second_of_day = t.seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  fraction_digits = std::clamp(fraction_digits, 0, 9);
  if (fraction_digits > 0) {
    out += '.';
    out += fmt::format("{:09}", t.nanos).substr(0, static_cast<std::size_t>(fraction_digits));
  }
  out += suffix == UtcSuffix::z ? "Z" : "+00:00";
  return out;
}

}  // namespace time_impl
}  // namespace

using namespace time_impl;

// Howard Hinnant's algorithms.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned shifted_month = m > 2 ? m - 3 : m + 9;
  const unsigned doy = (153 * shifted_month + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t now_epoch_ms(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
}

std::int64_t now_epoch_ns(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.system_now().time_since_epoch()).count();
}

Result<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(Instant t, parse_instant(text));
  return t.seconds * 1000 + t.nanos / 1'000'000;
}

Result<std::int64_t> parse_rfc3339_ns(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(Instant t, parse_instant(text));
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(t.seconds, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, t.nanos, &ns)) {
    return fail(fmt::format("RFC 3339 timestamp \"{}\" is outside the nanosecond range", text.substr(0, 64)),
                "invalid_time");
  }
  return ns;
}

std::string format_rfc3339(std::int64_t epoch_ms, int fraction_digits, UtcSuffix suffix) {
  std::int64_t seconds = epoch_ms / 1000;
  std::int64_t millis = epoch_ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  return format_instant({seconds, millis * 1'000'000}, fraction_digits, suffix);
}

std::string format_rfc3339_ns(std::int64_t epoch_ns, int fraction_digits, UtcSuffix suffix) {
  std::int64_t seconds = epoch_ns / kNanosPerSecond;
  std::int64_t nanos = epoch_ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return format_instant({seconds, nanos}, fraction_digits, suffix);
}

int shortest_fraction_digits(std::int64_t epoch_ns) {
  const std::int64_t fraction = ((epoch_ns % 1'000'000'000) + 1'000'000'000) % 1'000'000'000;
  if (fraction == 0) return 0;
  if (fraction % 1'000'000 == 0) return 3;
  if (fraction % 1'000 == 0) return 6;
  return 9;
}

}  // namespace tavrin
