#include "memory/radar/change_routes.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/integer_text.hpp"
#include "memory/radar/cache_queries.hpp"
#include "memory/radar/cache_store.hpp"

namespace tavrin::memory::radar {
namespace {

using infra::bridge::TimeSource;
using nlohmann::json;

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
    auto id = parse_int64_text((*decoded)->key);
    if (!id) return {500, ""};
    cursor = std::pair((*decoded)->position, *id);
  }
  auto page = list_radar_changes(conn, *start, cursor, kind_filter, page_size);
  if (!page) return {500, ""};
  return json_answer(200, json{{"changes", std::move(page->changes)},
                               {"nextCursor", page->next_cursor ? json(*page->next_cursor) : json(nullptr)}});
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
  auto events = list_agenda_events(conn, std::nullopt, agenda_bounds(time, lower, upper));
  if (!events) return {500, ""};
  return json_answer(200, json{{"events", std::move(*events)}});
}

}  // namespace tavrin::memory::radar
