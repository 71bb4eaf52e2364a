#include "memory/radar/change_routes.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "memory/radar/cache_queries.hpp"

namespace tavrin::memory::radar {
namespace {

using infra::bridge::TimeSource;
using nlohmann::json;

std::optional<std::int64_t> signed_decimal(std::string_view text) {
  std::string_view number = !text.empty() && text[0] == '+' ? text.substr(1) : text;
  if (number.empty() || number[0] == '+' || (number[0] == '-' && text[0] == '+')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

RouteAnswer bridge_radar_changes(database::Connection& conn, const json& body, const TimeSource& time) {
  if (!body.is_object()) return request_shape_refusal("invalid type: expected a map");
  RequestReader reader{body, {}};
  auto since = reader.integer("since");
  auto range = reader.text("range");
  auto before = reader.text("before");
  auto kind = reader.text("kind");
  auto limit = reader.unsigned32("limit");
  if (!reader.error.empty()) return request_shape_refusal(reader.error);

  auto start = infra::bridge::resolve_changes_since(time, since, range);
  if (!start) return {400, ""};
  std::int64_t page_size = std::clamp<std::uint32_t>(limit.value_or(50), 1, 200);
  std::optional<std::string_view> kind_filter;
  if (kind == "event" || kind == "message") kind_filter = *kind;

  std::optional<std::pair<std::int64_t, std::int64_t>> cursor;
  if (before) {
    auto decoded = infra::bridge::parse_radar_page_cursor(before);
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

RouteAnswer bridge_radar_agenda(database::Connection& conn, const json& body, const TimeSource& time) {
  if (!body.is_object()) return request_shape_refusal("invalid type: expected a map");
  RequestReader reader{body, {}};
  auto from = reader.integer("from");
  auto to = reader.integer("to");
  auto range = reader.text("range");
  if (!reader.error.empty()) return request_shape_refusal(reader.error);
  auto window = infra::bridge::resolve_agenda_window(time, from, to, range);
  if (!window) return {400, ""};
  constexpr std::int64_t kFortnight = 1'209'600'000;
  const std::int64_t now_ms = time.now_ms();
  std::int64_t lower = window->since.value_or(now_ms - kFortnight);
  std::int64_t upper = window->until.value_or(now_ms + kFortnight);
  auto events = query_radar_agenda(conn, lower, upper, infra::bridge::local_day_start_ms(time, lower),
                                   infra::bridge::local_day_start_ms(time, upper));
  if (!events) return {500, ""};
  return {200, json{{"events", std::move(*events)}}.dump()};
}

}  // namespace tavrin::memory::radar
