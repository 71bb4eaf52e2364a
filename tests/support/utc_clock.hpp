// Instants for schedule tests, written and shown as UTC wall-clock minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tavrin::test {

// Milliseconds since the epoch of the UTC time y-m-d hh:mm.
inline std::int64_t utc_millis(int y, unsigned m, unsigned d, int hh, int mm) {
  using namespace std::chrono;
  sys_days date{year{y} / month{m} / day{d}};
  return duration_cast<milliseconds>((date + hours(hh) + minutes(mm)).time_since_epoch()).count();
}

// `millis` as UTC "YYYY-MM-DD HH:MM".
inline std::string utc_shown(std::int64_t millis) {
  using namespace std::chrono;
  auto t = sys_time<milliseconds>(milliseconds(millis));
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<minutes>(t - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()));
  return text;
}

}  // namespace tavrin::test
