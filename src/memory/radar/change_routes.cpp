#include "memory/radar/change_routes.hpp"

#include <ctime>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "memory/radar/cache_queries.hpp"
#include "memory/radar/query_text.hpp"

namespace tavrin::memory::radar {
namespace {

using nlohmann::json;

// The first local time from 00:00 to 03:00 of the local date `days` after the date of `now_ms` that
// exists on the local clock, in Unix ms; none when the whole stretch falls in a gap.
std::optional<std::int64_t> day_start_ms_after(std::int64_t now_ms, int days) {
  std::time_t now = static_cast<std::time_t>(now_ms / 1000);
  std::tm today{};
  if (!localtime_r(&now, &today)) return std::nullopt;
  for (int minute = 0; minute <= 180; ++minute) {
    std::tm candidate{};
    candidate.tm_year = today.tm_year;
    candidate.tm_mon = today.tm_mon;
    candidate.tm_mday = today.tm_mday + days;
    candidate.tm_hour = minute / 60;
    candidate.tm_min = minute % 60;
    candidate.tm_isdst = -1;
    std::tm wanted = candidate;
    std::time_t instant = std::mktime(&candidate);
    if (instant == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&instant, &back);
    // mktime normalises the day first; a gap shows as a changed hour or minute.
    std::tm normal = wanted;
    normal.tm_hour = 0;
    normal.tm_min = 0;
    std::mktime(&normal);
    if (back.tm_mday == normal.tm_mday && back.tm_hour == minute / 60 && back.tm_min == minute % 60)
      return static_cast<std::int64_t>(instant) * 1000;
  }
  return std::nullopt;
}

// The local calendar date of `at_ms` as that date's 00:00 UTC, the form all-day events store.
std::int64_t local_day_start_ms(std::int64_t at_ms) {
  std::time_t at = static_cast<std::time_t>(at_ms / 1000 - (at_ms % 1000 < 0 ? 1 : 0));
  std::tm local{};
  localtime_r(&at, &local);
  std::tm date{};
  date.tm_year = local.tm_year;
  date.tm_mon = local.tm_mon;
  date.tm_mday = local.tm_mday;
  return static_cast<std::int64_t>(timegm(&date)) * 1000;
}

std::optional<std::int64_t> signed_decimal(std::string_view text) {
  std::string_view number = !text.empty() && text[0] == '+' ? text.substr(1) : text;
  if (number.empty() || number[0] == '+' || (number[0] == '-' && text[0] == '+')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::optional<std::int64_t>> resolve_changes_since(std::optional<std::int64_t> since,
                                                          std::optional<std::string_view> range, std::int64_t now_ms) {
  if (!range) return since;
  auto invalid = [] { return std::unexpected(Error("invalid range")); };
  std::optional<std::int64_t> start;
  if (*range == "last_24h") {
    start = now_ms - 86'400'000;
  } else if (*range == "last_7d") {
    start = now_ms - 604'800'000;
  } else if (*range == "since_this_morning") {
    start = day_start_ms_after(now_ms, 0);
    if (!start) return invalid();
  } else if (*range == "this_week") {
    std::time_t now = static_cast<std::time_t>(now_ms / 1000);
    std::tm today{};
    if (!localtime_r(&now, &today)) return invalid();
    int since_monday = (today.tm_wday + 6) % 7;
    start = day_start_ms_after(now_ms, -since_monday);
    if (!start) return invalid();
  } else {
    return invalid();
  }
  return since ? since : start;
}

RouteAnswer bridge_radar_changes(database::Connection& conn, const json& body, std::int64_t now_ms) {
  if (!body.is_object()) return request_shape_refusal("invalid type: expected a map");
  RequestReader reader{body, {}};
  auto since = reader.integer("since");
  auto range = reader.text("range");
  auto before = reader.text("before");
  auto kind = reader.text("kind");
  auto limit = reader.unsigned32("limit");
  if (!reader.error.empty()) return request_shape_refusal(reader.error);

  auto start = resolve_changes_since(since, range ? std::optional<std::string_view>(*range) : std::nullopt, now_ms);
  if (!start) return {400, ""};
  std::int64_t page_size = std::clamp<std::uint32_t>(limit.value_or(50), 1, 200);
  std::optional<std::string_view> kind_filter;
  if (kind == "event" || kind == "message") kind_filter = *kind;

  std::optional<std::pair<std::int64_t, std::int64_t>> cursor;
  if (before) {
    auto decoded = parse_radar_page_cursor(std::string_view(*before));
    if (!decoded || !decoded->has_value()) return {500, ""};
    auto id = signed_decimal((*decoded)->key);
    if (!id) return {500, ""};
    cursor = std::pair((*decoded)->position, *id);
  }
  auto page = query_radar_changes(conn, *start, cursor, kind_filter, page_size);
  if (!page) return {500, ""};
  return {200, json{{"changes", std::move(page->changes)},
                    {"nextCursor", page->next_cursor ? json(*page->next_cursor) : json(nullptr)}}
                   .dump()};
}

Result<AgendaWindow> resolve_agenda_window(std::optional<std::string_view> range, std::optional<std::int64_t> from,
                                           std::optional<std::int64_t> to, std::int64_t now_ms) {
  if (!range) return AgendaWindow{from, to};
  auto invalid = [] { return std::unexpected(Error("invalid range")); };
  std::time_t now = static_cast<std::time_t>(now_ms / 1000);
  std::tm today{};
  if (!localtime_r(&now, &today)) return invalid();
  int since_monday = (today.tm_wday + 6) % 7;
  struct Days {
    std::string_view name;
    int first, after_last;
  };
  constexpr Days kDays[] = {{"today", 0, 1}, {"tomorrow", 1, 2}, {"yesterday", -1, 0}, {"next_7d", 0, 7}};
  std::optional<std::int64_t> lower, upper;
  if (*range == "last_7d") {
    lower = now_ms - 604'800'000;
    upper = now_ms;
  } else {
    int first = 0, after_last = 0;
    if (*range == "this_week") {
      first = -since_monday;
      after_last = 7 - since_monday;
    } else {
      auto named = std::ranges::find(kDays, *range, &Days::name);
      if (named == std::end(kDays)) return invalid();
      first = named->first;
      after_last = named->after_last;
    }
    lower = day_start_ms_after(now_ms, first);
    auto end = day_start_ms_after(now_ms, after_last);
    if (!lower || !end) return invalid();
    upper = *end - 1;
  }
  return AgendaWindow{from ? from : lower, to ? to : upper};
}

Result<std::vector<json>> query_radar_agenda(database::Connection& conn, std::int64_t lower, std::int64_t upper,
                                             std::int64_t lower_day, std::int64_t upper_day) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto statement,
      conn.prepare("SELECT e.id, e.calendar_id, e.account, e.summary, e.description, e.start_ms, e.end_ms, e.all_day, "
                   "e.organizer_json, e.attendees_json, e.my_response, e.location, e.hangout_link, e.html_link, "
                   "e.status, e.google_updated_at, e.first_seen_at, e.last_seen_at FROM radar_events e WHERE "
                   "((e.all_day = 0 AND e.end_ms >= ?1 AND e.start_ms <= ?2) OR (e.all_day = 1 AND MAX(e.end_ms, "
                   "e.start_ms + 86400000) > ?3 AND e.start_ms <= ?4)) ORDER BY e.start_ms ASC"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, lower));
  TAVRIN_RETURN_IF_ERROR(statement.bind(2, upper));
  TAVRIN_RETURN_IF_ERROR(statement.bind(3, lower_day));
  TAVRIN_RETURN_IF_ERROR(statement.bind(4, upper_day));
  return radar_events_of(statement);
}

RouteAnswer bridge_radar_agenda(database::Connection& conn, const json& body, std::int64_t now_ms) {
  if (!body.is_object()) return request_shape_refusal("invalid type: expected a map");
  RequestReader reader{body, {}};
  auto from = reader.integer("from");
  auto to = reader.integer("to");
  auto range = reader.text("range");
  if (!reader.error.empty()) return request_shape_refusal(reader.error);
  auto window = resolve_agenda_window(range ? std::optional<std::string_view>(*range) : std::nullopt, from, to, now_ms);
  if (!window) return {400, ""};
  constexpr std::int64_t kFortnight = 1'209'600'000;
  std::int64_t lower = window->from.value_or(now_ms - kFortnight);
  std::int64_t upper = window->to.value_or(now_ms + kFortnight);
  auto events = query_radar_agenda(conn, lower, upper, local_day_start_ms(lower), local_day_start_ms(upper));
  if (!events) return {500, ""};
  return {200, json{{"events", std::move(*events)}}.dump()};
}

}  // namespace tavrin::memory::radar
