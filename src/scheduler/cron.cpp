#include "scheduler/cron.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <date/tz.h>

#include "core/text.hpp"

namespace tavrin::scheduler {

namespace {

using std::chrono::minutes;

struct FieldRule {
  const char* name;
  int low;
  int high;
  const std::array<std::string_view, 12>* names;  // index + name_base is the value
  int name_base;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 12> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Day of week accepts 7 as a second Sunday.
constexpr std::array<FieldRule, 5> kFields = {{{"minute", 0, 59, nullptr, 0},
                                               {"hour", 0, 23, nullptr, 0},
                                               {"day of month", 1, 31, nullptr, 0},
                                               {"month", 1, 12, &kMonthNames, 1},
                                               {"day of week", 0, 7, &kDayNames, 0}}};

constexpr int kSearchDays = 366 * 8;

bool allowed_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' || c == ',' ||
         c == '-' || c == '/' || c == '?';
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string component_error(const FieldRule& rule, std::string_view detail) {
  return "Component error: " + std::string(detail) + " in the " + rule.name + " field";
}

Result<int> parse_value(const FieldRule& rule, std::string_view text) {
  if (text.empty()) return fail(component_error(rule, "missing value"));
  if (text.front() >= '0' && text.front() <= '9') {
    int value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return fail(component_error(rule, "invalid value '" + std::string(text) + "'"));
      value = value * 10 + (c - '0');
      if (value > 1000) break;
    }
    if (value < rule.low || value > rule.high) {
      return fail(component_error(rule, "value " + std::string(text) + " out of range " +
                                                       std::to_string(rule.low) + "-" + std::to_string(rule.high)));
    }
    return value;
  }
  if (rule.names != nullptr && text.size() == 3) {
    std::string upper;
    for (char c : text) upper += ascii_upper(c);
    for (std::size_t i = 0; i < rule.names->size(); ++i) {
      if ((*rule.names)[i] == upper) return static_cast<int>(i) + rule.name_base;
    }
  }
  return fail(component_error(rule, "invalid value '" + std::string(text) + "'"));
}

// The field's values as bits over low..high; `any` when the field is a bare '*' or '?'.
Result<std::uint64_t> parse_field(const FieldRule& rule, std::string_view text, bool& any) {
  any = text == "*" || text == "?";
  std::uint64_t bits = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty()) return fail("Invalid pattern: empty list item in the " + std::string(rule.name) + " field");
    int step = 1;
    bool stepped = false;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      std::string_view step_text = item.substr(slash + 1);
      item = item.substr(0, slash);
      step = 0;
      bool digits = !step_text.empty() && step_text.size() <= 3;
      for (char c : step_text) {
        if (c < '0' || c > '9') digits = false;
        if (digits) step = step * 10 + (c - '0');
      }
      if (!digits || step == 0) return fail(component_error(rule, "invalid step '" + std::string(step_text) + "'"));
      stepped = true;
    }
    int first = rule.low;
    int last = rule.high;
    if (item == "*" || item == "?") {
      if (item == "?" && rule.names != &kDayNames && std::string_view(rule.name) != "day of month") {
        return fail(component_error(rule, "'?' is only allowed for days"));
      }
    } else if (auto dash = item.find('-'); dash != std::string_view::npos) {
      auto from = parse_value(rule, item.substr(0, dash));
      if (!from) return fail(from.error());
      auto to = parse_value(rule, item.substr(dash + 1));
      if (!to) return fail(to.error());
      if (*from > *to) {
        return fail(component_error(rule, "reversed range '" + std::string(item) + "'"));
      }
      first = *from;
      last = *to;
    } else {
      auto value = parse_value(rule, item);
      if (!value) return fail(value.error());
      first = *value;
      last = stepped ? rule.high : *value;
    }
    for (int v = first; v <= last; v += step) bits |= std::uint64_t{1} << v;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return bits;
}

template <std::size_t N>
std::bitset<N> to_bits(std::uint64_t bits) {
  std::bitset<N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = ((bits >> i) & 1U) != 0;
  return out;
}

bool day_matches(const CronExpression& cron, date::local_days day) {
  const date::year_month_day ymd{day};
  if (!cron.months[static_cast<unsigned>(ymd.month())]) return false;
  const bool dom = cron.days_of_month[static_cast<unsigned>(ymd.day())];
  const bool dow = cron.days_of_week[date::weekday(day).c_encoding()];
  if (cron.day_of_month_any && cron.day_of_week_any) return true;
  if (cron.day_of_month_any) return dow;
  if (cron.day_of_week_any) return dom;
  return dom || dow;
}

// The first matching wall-clock minute at or after `from` (a whole minute), within the search limit.
std::optional<date::local_seconds> next_matching_minute(const CronExpression& cron, date::local_seconds from) {
  const date::local_days first_day = date::floor<date::days>(from);
  const auto start_of_day = date::floor<minutes>(from - first_day);
  for (int d = 0; d < kSearchDays; ++d) {
    const date::local_days day = first_day + date::days(d);
    if (!day_matches(cron, day)) continue;
    const int start_minute = d == 0 ? static_cast<int>(start_of_day.count()) : 0;
    for (int h = start_minute / 60; h < 24; ++h) {
      if (!cron.hours[static_cast<std::size_t>(h)]) continue;
      for (int m = h == start_minute / 60 ? start_minute % 60 : 0; m < 60; ++m) {
        if (cron.minutes[static_cast<std::size_t>(m)]) {
          return date::local_seconds{(day + std::chrono::hours(h) + minutes(m)).time_since_epoch()};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Result<CronExpression> parse_cron(std::string_view text) {
  // Fields are parted by spaces only: a tab or line break would be stored with the schedule and shown
  // wherever it is.
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      return fail("Pattern contains illegal characters: '" + escape_controls(std::string_view(&c, 1)) + "' in '" +
                  escape_controls(text) + "'");
    }
  }
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  if (fields.empty()) return fail(std::string("Invalid pattern: Pattern cannot be empty."));
  if (fields.size() < 5 || fields.size() > 6) {
    return fail(std::string(
        "Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, month, day of week, and "
        "optional second)."));
  }
  if (fields.size() == 6) {
    return fail(
        std::string("Invalid pattern: Pattern must consist of five fields, seconds are not allowed by configuration."));
  }
  for (std::string_view field : fields) {
    for (char c : field) {
      if (!allowed_character(c)) {
        return fail("Pattern contains illegal characters: '" + escape_controls(std::string_view(&c, 1)) + "' in '" +
                    escape_controls(field) + "'");
      }
    }
  }
  CronExpression cron;
  std::array<std::uint64_t, 5> bits{};
  std::array<bool, 5> any{};
  for (std::size_t f = 0; f < 5; ++f) {
    bool field_any = false;
    auto parsed = parse_field(kFields[f], fields[f], field_any);
    if (!parsed) return fail(parsed.error());
    bits[f] = *parsed;
    any[f] = field_any;
  }
  // 7 is Sunday as well.
  if ((bits[4] >> 7) & 1U) bits[4] |= 1U;
  cron.minutes = to_bits<60>(bits[0]);
  cron.hours = to_bits<24>(bits[1]);
  cron.days_of_month = to_bits<32>(bits[2]);
  cron.months = to_bits<13>(bits[3]);
  cron.days_of_week = to_bits<7>(bits[4]);
  cron.day_of_month_any = any[2];
  cron.day_of_week_any = any[4];
  return cron;
}

Result<std::chrono::sys_seconds> cron_next_after(
    const CronExpression& cron, const date::time_zone& zone, std::chrono::sys_time<std::chrono::milliseconds> after) {
  date::local_seconds cursor{date::floor<minutes>(zone.to_local(after)).time_since_epoch()};
  for (;;) {
    auto local = next_matching_minute(cron, cursor);
    if (!local) return fail(std::string("no match within eight years"));
    const date::local_info info = zone.get_info(*local);
    // Only the first showing of a repeated local time runs, so a backward change never runs a slot twice.
    if (info.result != date::local_info::nonexistent) {
      const std::chrono::sys_seconds instant{(*local - info.first.offset).time_since_epoch()};
      if (instant > after) return instant;
    }
    cursor = *local + minutes(1);
  }
}

}  // namespace tavrin::scheduler
