#include "memory/radar/search_routes.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "memory/radar/cache_queries.hpp"
#include "memory/infra/bridge/time_windows.hpp"

namespace tavrin::memory::radar {
namespace {

using infra::bridge::fts_phrase_query;
using infra::bridge::parse_radar_page_cursor;
using nlohmann::json;

constexpr const char* kNotAnObject = "invalid type: expected a map";

// The thread's bodies held to the answer's budget, in place; a message without body text stays null.
void cap_message_bodies(std::vector<json>& messages) {
  std::vector<std::optional<std::string>> bodies;
  bodies.reserve(messages.size());
  for (const json& message : messages) {
    const json& body = message["bodyText"];
    bodies.push_back(body.is_string() ? std::optional<std::string>(body.get<std::string>()) : std::nullopt);
  }
  std::vector<std::optional<std::string>*> refs;
  for (auto& body : bodies) refs.push_back(&body);
  infra::bridge::cap_thread_bodies(std::move(refs));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (bodies[i]) messages[i]["bodyText"] = std::move(*bodies[i]);
  }
}

std::int64_t capped_limit(std::optional<std::uint32_t> limit, std::uint32_t fallback) {
  return std::clamp<std::uint32_t>(limit.value_or(fallback), 1, 200);
}

}  // namespace

RouteAnswer bridge_radar_search(database::Connection& conn, const json& body) {
  if (!body.is_object()) return request_shape_refusal(kNotAnObject);
  RequestReader reader{body, {}};
  auto query = reader.text("query");
  auto limit = reader.unsigned32("limit");
  if (!reader.error.empty()) return request_shape_refusal(reader.error);
  if (!query) return request_shape_refusal("missing field `query`");

  auto hits = search_radar_cache(conn, fts_phrase_query(*query), capped_limit(limit, 20));
  if (!hits) return {500, ""};
  return json_answer(200, json{{"messages", std::move(hits->messages)}, {"events", std::move(hits->events)}});
}

RouteAnswer bridge_radar_thread(database::Connection& conn, const json& body) {
  if (!body.is_object()) return request_shape_refusal(kNotAnObject);
  RequestReader reader{body, {}};
  auto thread_id = reader.text("threadId");
  if (!reader.error.empty()) return request_shape_refusal(reader.error);
  if (!thread_id) return request_shape_refusal("missing field `threadId`");

  auto messages = get_radar_thread(conn, *thread_id);
  if (!messages) return {500, ""};
  cap_message_bodies(*messages);
  return json_answer(200, json{{"threadId", *thread_id}, {"messages", std::move(*messages)}});
}

RouteAnswer bridge_radar_threads(database::Connection& conn, const json& body) {
  if (!body.is_object()) return request_shape_refusal(kNotAnObject);
  RequestReader reader{body, {}};
  auto query = reader.text("query");
  auto before = reader.text("before");
  auto limit = reader.unsigned32("limit");
  auto hide_list_mail = reader.boolean("hideListMail");
  if (!reader.error.empty()) return request_shape_refusal(reader.error);

  std::optional<std::string> match;
  if (query && !trim_unicode_space(*query).empty()) match = fts_phrase_query(trim_unicode_space(*query));
  auto cursor = parse_radar_page_cursor(before);
  if (!cursor) return {500, ""};
  auto page = list_radar_threads(conn, match ? std::optional<std::string_view>(*match) : std::nullopt,
                                 *cursor, capped_limit(limit, 50), false, hide_list_mail.value_or(false));
  if (!page) return {500, ""};
  return json_answer(200, json{{"threads", std::move(page->threads)},
                               {"nextCursor", page->next_cursor ? json(*page->next_cursor) : json(nullptr)}});
}

}  // namespace tavrin::memory::radar
