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
std::optional<std::int64_t> local_day_start_ms(std::int64_t now_ms, int days) {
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
    start = local_day_start_ms(now_ms, 0);
    if (!start) return invalid();
  } else if (*range == "this_week") {
    std::time_t now = static_cast<std::time_t>(now_ms / 1000);
    std::tm today{};
    if (!localtime_r(&now, &today)) return invalid();
    int since_monday = (today.tm_wday + 6) % 7;
    start = local_day_start_ms(now_ms, -since_monday);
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

}  // namespace tavrin::memory::radar
