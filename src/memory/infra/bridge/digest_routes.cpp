#include "memory/infra/bridge/digest_routes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "database/connection.hpp"
#include "database/vault/digest_cursor.hpp"
#include "memory/infra/bridge/json_body.hpp"
#include "memory/infra/bridge/server.hpp"

namespace tavrin::memory::infra::bridge {

using nlohmann::json;

Result<std::string> digest_cursor_text(std::string_view last_ts) {
  std::string text(last_ts);
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  // Milliseconds reach every year the text can write, where nanoseconds stop at 1678 and 2261; the finer
  // digits are the text's own, which an offset of whole minutes leaves alone.
  TAVRIN_ASSIGN_OR_RETURN(const std::int64_t ms, parse_rfc3339_ms(text));
  // An offset can carry the instant out of the years 0000 to 9999, where the cursor text has no form the
  // log route could read back.
  constexpr std::int64_t kYear0Ms = -62'167'219'200'000;     // 0000-01-01T00:00:00Z
  constexpr std::int64_t kYear10000Ms = 253'402'300'800'000;  // 10000-01-01T00:00:00Z
  if (ms < kYear0Ms || ms >= kYear10000Ms) {
    return fail(fmt::format("cursor time \"{}\" lies outside the years 0000 to 9999 in UTC", text.substr(0, 64)),
                "invalid_time");
  }
  std::string fraction;
  if (text.size() > 19 && text[19] == '.') {
    for (std::size_t i = 20; i < text.size() && fraction.size() < 9 && text[i] >= '0' && text[i] <= '9'; ++i) {
      fraction += text[i];
    }
  }
  fraction.resize(9, '0');
  std::string cursor = format_rfc3339(ms - (ms % 1000 + 1000) % 1000, 0);
  cursor.insert(cursor.size() - 1, "." + fraction);
  return cursor;
}

Task<HttpResponse> bridge_digest_cursor_get(std::shared_ptr<const BridgeState> state) {
  // Closures and answers are named before the co_await and co_return: GCC 12 mishandles temporaries there.
  auto read = [](database::Connection& c) { return database::vault::get_digest_cursor(c); };
  Result<std::string> cursor = co_await state->db.call(std::move(read));
  if (!cursor) co_return HttpResponse::empty(500);
  json answer = json::object();
  answer["last_ts"] = std::move(*cursor);
  co_return json_answer(answer);
}

Task<HttpResponse> bridge_digest_cursor_put(std::shared_ptr<const BridgeState> state, const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) co_return std::move(body).error();
  auto last_ts = required_string(*body, "last_ts");
  if (!last_ts) co_return record_refusal(last_ts.error());
  Result<std::string> cursor = digest_cursor_text(*last_ts);
  if (!cursor) co_return HttpResponse::empty(400);
  json answer = json::object();
  answer["ok"] = true;
  answer["last_ts"] = *cursor;
  auto write = [text = answer["last_ts"].get<std::string>()](database::Connection& c) {
    return database::vault::set_digest_cursor(c, text);
  };
  Result<std::int64_t> stored = co_await state->db.call(std::move(write));
  if (!stored) co_return HttpResponse::empty(500);
  co_return json_answer(answer);
}

Task<HttpResponse> bridge_sync(std::shared_ptr<const BridgeState> state) {
  SyncReport report = co_await state->sync();
  json answer = sync_report_json(report);
  co_return json_answer(answer);
}

void add_digest_routes(ipc::ExactRoutes& routes, const std::shared_ptr<const BridgeState>& state) {
  routes.add("GET", "/v1/memory/digest/cursor",
             [state](const HttpRequest&) { return bridge_digest_cursor_get(state); });
  routes.add("HEAD", "/v1/memory/digest/cursor",
             [state](const HttpRequest&) { return bridge_digest_cursor_get(state); });
  routes.add("PUT", "/v1/memory/digest/cursor",
             [state](const HttpRequest& request) { return bridge_digest_cursor_put(state, request); });
  routes.add("POST", "/v1/memory/sync", [state](const HttpRequest&) { return bridge_sync(state); });
}

}  // namespace tavrin::memory::infra::bridge
