#include "memory/infra/bridge/time_windows.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time.hpp"
#include "database/recall/activities.hpp"

namespace tavrin::memory::infra::bridge {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kDaySeconds = 86'400;

LocalDate date_from_days(std::int64_t days) {
  const CivilDate date = civil_from_days(days);
  return LocalDate{static_cast<std::int32_t>(date.year), date.month, date.day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The instants (Unix seconds) at which the local clock reads `local_seconds`, earlier first: none in a gap,
// two in an overlap. The offsets tried are those a day before and after, which straddle any change near it.
std::vector<std::int64_t> local_to_instants(const TimeSource& time, std::int64_t local_seconds) {
  std::vector<std::int64_t> found;
  for (std::int64_t probe : {local_seconds - kDaySeconds, local_seconds, local_seconds + kDaySeconds}) {
    const std::int32_t offset = time.offset_at(probe);
    const std::int64_t candidate = local_seconds - offset;
    if (time.offset_at(candidate) == offset && std::find(found.begin(), found.end(), candidate) == found.end()) {
      found.push_back(candidate);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string utc_offset_text(std::int64_t ns) { return database::recall::timeline_utc_text(ns); }

std::string utc_offset_text_ms(std::int64_t ms) { return utc_offset_text(ms * 1'000'000); }

// The first `count` scalar values of `text`.
std::string scalar_prefix(const std::string& text, std::size_t count) {
  std::size_t pos = 0;
  std::size_t seen = 0;
  while (pos < text.size()) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
      if (seen == count) break;
      ++seen;
    }
    ++pos;
  }
  return text.substr(0, pos);
}

}  // namespace

const TimeSource& system_time_source() {
  static const TimeSource source{
      .clock = shared_real_clock(),
      .offset_at = [](std::int64_t unix_seconds) -> std::int32_t {
        // localtime_r need not read TZ itself: the process's zone is read once, before the first use.
        [[maybe_unused]] static const bool zone_read = (::tzset(), true);
        const auto t = static_cast<std::time_t>(unix_seconds);
        std::tm local{};
        if (::localtime_r(&t, &local) == nullptr) return 0;
        return static_cast<std::int32_t>(local.tm_gmtoff);
      },
  };
  return source;
}

LocalDate local_date_of(const TimeSource& time, std::int64_t unix_ms) {
  const std::int64_t seconds = floor_div(unix_ms, 1000);
  return date_from_days(floor_div(seconds + time.offset_at(seconds), kDaySeconds));
}

LocalDate add_days(LocalDate date, std::int64_t days) {
  return date_from_days(days_from_civil(date.year, date.month, date.day) + days);
}

int weekday_from_monday(LocalDate date) {
  // 1970-01-01 was a Thursday (3 counted from Monday).
  return static_cast<int>(((days_from_civil(date.year, date.month, date.day) + 3) % 7 + 7) % 7);
}

std::optional<std::int64_t> resolve_local_day_start(const TimeSource& time, LocalDate date) {
  const std::int64_t midnight = days_from_civil(date.year, date.month, date.day) * kDaySeconds;
  for (std::int64_t minute = 0; minute <= 180; ++minute) {
    std::vector<std::int64_t> instants = local_to_instants(time, midnight + minute * 60);
    if (!instants.empty()) return instants.front() * 1000;
  }
  return std::nullopt;
}

std::optional<std::int64_t> local_midnight(const TimeSource& time, LocalDate date) {
  const std::int64_t midnight = days_from_civil(date.year, date.month, date.day) * kDaySeconds;
  std::vector<std::int64_t> instants = local_to_instants(time, midnight);
  if (instants.empty()) return std::nullopt;
  return instants.front() * 1000;
}

std::optional<std::int64_t> next_local_day_start(const TimeSource& time, LocalDate date) {
  return resolve_local_day_start(time, add_days(date, 1));
}

std::optional<std::int64_t> day_start_ms_after(const TimeSource& time, LocalDate date, std::int64_t days) {
  return resolve_local_day_start(time, add_days(date, days));
}

std::int64_t local_day_start_ms(const TimeSource& time, std::int64_t unix_ms) {
  // Past about ±285,000 years the day count no longer fits the millisecond result.
  constexpr std::int64_t kLimit = 9'000'000'000'000'000;
  if (unix_ms > kLimit || unix_ms < -kLimit) return unix_ms;
  const LocalDate date = local_date_of(time, unix_ms);
  return days_from_civil(date.year, date.month, date.day) * kDayMs;
}

Result<std::int64_t> parse_bridge_time_ns(std::string_view text) {
  if (text.size() > 10 && text[10] == ' ') {
    std::string with_t(text);
    with_t[10] = 'T';
    return parse_rfc3339_ns(with_t);
  }
  return parse_rfc3339_ns(text);
}

std::optional<std::string> normalize_rfc3339_opt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed(trim_unicode_space(*text));
  if (Result<std::int64_t> ns = parse_bridge_time_ns(trimmed)) return utc_offset_text(*ns);
  // Past the years nanoseconds hold (1678 to 2261), such as 9999-12-31 for "no end": milliseconds reach
  // every year the text can write, and the finer digits are the text's own, which an offset of whole
  // minutes leaves alone.
  if (trimmed.size() > 10 && trimmed[10] == ' ') trimmed[10] = 'T';
  Result<std::int64_t> ms = parse_rfc3339_ms(trimmed);
  if (!ms) return std::nullopt;
  // An offset can carry the instant a few hours past those years, where the text has no form; the
  // nearest end of them orders against every other time text as the instant itself would.
  constexpr std::int64_t kYear0Ms = -62'167'219'200'000;     // 0000-01-01T00:00:00Z
  constexpr std::int64_t kYear10000Ms = 253'402'300'800'000;  // 10000-01-01T00:00:00Z
  if (*ms < kYear0Ms) return "0000-01-01T00:00:00+00:00";
  if (*ms >= kYear10000Ms) return "9999-12-31T23:59:59.999999999+00:00";
  std::int64_t nanos = 0;
  if (trimmed.size() > 19 && trimmed[19] == '.') {
    std::int64_t scale = 100'000'000;
    for (std::size_t i = 20; i < trimmed.size() && scale > 0 && trimmed[i] >= '0' && trimmed[i] <= '9'; ++i) {
      nanos += (trimmed[i] - '0') * scale;
      scale /= 10;
    }
  }
  const std::int64_t sub_second_ms = *ms - floor_div(*ms, 1000) * 1000;
  std::string out = format_rfc3339(*ms - sub_second_ms, 0, UtcSuffix::offset);
  if (const int digits = shortest_fraction_digits(nanos); digits > 0) {
    out.insert(out.size() - 6, "." + fmt::format("{:09}", nanos).substr(0, static_cast<std::size_t>(digits)));
  }
  return out;
}

RecallWindow resolve_recall_window(const TimeSource& time, const std::optional<std::string>& range,
                                   const std::optional<std::string>& since, const std::optional<std::string>& until) {
  RecallWindow given{normalize_rfc3339_opt(since), normalize_rfc3339_opt(until)};
  if (!range || (given.since && given.until)) return given;
  const std::int64_t now = time.now_ms();
  const LocalDate today = local_date_of(time, now);
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  if (*range == "today") {
    from = resolve_local_day_start(time, today);
    to = day_start_ms_after(time, today, 1);
  } else if (*range == "yesterday") {
    from = day_start_ms_after(time, today, -1);
    to = resolve_local_day_start(time, today);
  } else if (*range == "last_24h") {
    from = now - kDayMs;
    to = now;
  } else if (*range == "last_7d") {
    from = now - 7 * kDayMs;
    to = now;
  } else if (*range == "this_week") {
    from = day_start_ms_after(time, today, -weekday_from_monday(today));
    to = day_start_ms_after(time, today, 1);
  } else {
    return given;
  }
  if (!from || !to) return given;
  return RecallWindow{given.since ? given.since : utc_offset_text_ms(*from),
                      given.until ? given.until : utc_offset_text_ms(*to)};
}

std::optional<MsWindow> resolve_agenda_window(const TimeSource& time, std::optional<std::int64_t> since,
                                              std::optional<std::int64_t> until,
                                              const std::optional<std::string>& range) {
  if (!range) return MsWindow{since, until};
  const std::int64_t now = time.now_ms();
  const LocalDate today = local_date_of(time, now);
  auto start = [&](std::int64_t days) { return day_start_ms_after(time, today, days); };
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  bool inclusive_end = true;  // the computed end is the next day start minus 1 ms
  if (*range == "today") {
    from = start(0), to = start(1);
  } else if (*range == "tomorrow") {
    from = start(1), to = start(2);
  } else if (*range == "yesterday") {
    from = start(-1), to = start(0);
  } else if (*range == "next_7d") {
    from = start(0), to = start(7);
  } else if (*range == "last_7d") {
    from = now - 7 * kDayMs, to = now, inclusive_end = false;
  } else if (*range == "this_week") {
    const int weekday = weekday_from_monday(today);
    from = start(-weekday), to = start(7 - weekday);
  } else {
    return std::nullopt;
  }
  if (!from || !to) return std::nullopt;
  if (inclusive_end) *to -= 1;
  return MsWindow{since ? since : from, until ? until : to};
}

std::optional<std::optional<std::int64_t>> resolve_changes_since(const TimeSource& time,
                                                                 std::optional<std::int64_t> since,
                                                                 const std::optional<std::string>& range) {
  if (!range) return since;
  const std::int64_t now = time.now_ms();
  const LocalDate today = local_date_of(time, now);
  std::optional<std::int64_t> from;
  if (*range == "last_24h") {
    from = now - kDayMs;
  } else if (*range == "last_7d") {
    from = now - 7 * kDayMs;
  } else if (*range == "this_week") {
    from = day_start_ms_after(time, today, -weekday_from_monday(today));
  } else if (*range == "since_this_morning") {
    from = resolve_local_day_start(time, today);
  } else {
    return std::nullopt;
  }
  if (!from) return std::nullopt;
  return since ? since : from;
}

std::string fts_phrase_query(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  bool all_word_characters = true;
  std::vector<bool> prefixable;
  auto finish = [&] {
    if (current.empty()) return;
    prefixable.push_back(all_word_characters && current.size() >= 3);
    words.push_back(std::move(current));
    current.clear();
    all_word_characters = true;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    std::optional<char32_t> c = decode_utf8_at(text, pos, length);
    if (!c) length = 1;
    if (c && is_unicode_white_space(*c)) {
      finish();
    } else {
      if (!c || (!is_unicode_alphanumeric(*c) && *c != '-' && *c != '_')) all_word_characters = false;
      if (c && *c == '"') {
        current += "\"\"";
      } else {
        current.append(text.substr(pos, length));
      }
    }
    pos += length;
  }
  finish();
  if (words.empty()) return "\"\"";
  std::string query;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) query += ' ';
    query += '"';
    query += words[i];
    query += prefixable[i] ? "\"*" : "\"";
  }
  return query;
}

void cap_thread_bodies(std::vector<std::optional<std::string>*> bodies_oldest_first) {
  std::size_t remaining = kThreadBodyBudget;
  for (auto it = bodies_oldest_first.rbegin(); it != bodies_oldest_first.rend(); ++it) {
    std::optional<std::string>& body = **it;
    if (!body) continue;
    const std::size_t cap = std::min(remaining, kMessageBodyBudget);
    if (utf8_scalar_count(*body) > cap) *body = scalar_prefix(*body, cap);
    remaining -= std::min(remaining, utf8_scalar_count(*body));
  }
}

Result<std::optional<RadarPageCursor>> parse_radar_page_cursor(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto invalid = [] { return fail(std::string(kInvalidRadarCursor)); };
  const std::size_t colon = text->find(':');
  if (colon == std::string::npos) return invalid();
  std::string_view position(text->data(), colon);
  std::string key = text->substr(colon + 1);
  if (key.empty()) return invalid();
  const bool plus = !position.empty() && position.front() == '+';
  if (plus) position.remove_prefix(1);
  std::string_view digits = position;
  if (!plus && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(position.data(), position.data() + position.size(), value);
  if (error != std::errc{} || end != position.data() + position.size()) return invalid();
  return RadarPageCursor{value, std::move(key)};
}

}  // namespace tavrin::memory::infra::bridge
