#include "models/routing/usage_commands.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "database/app/db.hpp"
#include "models/routing/usage.hpp"

namespace tavrin::models::routing {
namespace {

using nlohmann::ordered_json;

// The interface shows the whole text, so a failure becomes one message without a context chain.
Error flat_error(std::string_view prefix, const Error& error) { return Error(std::string(prefix) + error.what()); }

Result<database::app::AppDatabase> database_for_command(Result<database::app::AppDatabase> database) {
  if (!database) return fail(flat_error("", database.error()));
  return database;
}

}  // namespace

std::uint32_t recent_requests_page_size(std::optional<std::uint32_t> limit) {
  if (!limit) return 5;
  return std::clamp<std::uint32_t>(*limit, 1, 100);
}

Task<Result<ordered_json>> recent_requests_reply(database::app::AppDatabase db, std::optional<std::uint32_t> limit,
                                                 std::optional<std::int64_t> before) {
  auto rows = co_await query_recent_requests(std::move(db), before.value_or(std::numeric_limits<std::int64_t>::max()),
                                             recent_requests_page_size(limit));
  if (!rows) co_return fail(flat_error("query recent requests: ", rows.error()));
  ordered_json out = ordered_json::array();
  for (const auto& row : *rows) out.push_back(recent_request_json(row));
  co_return out;
}

Task<Result<ordered_json>> model_breakdown_reply(database::app::AppDatabase db) {
  auto groups = co_await query_model_breakdown(std::move(db));
  if (!groups) co_return fail(flat_error("query model breakdown: ", groups.error()));
  ordered_json out = ordered_json::array();
  for (const auto& group : *groups) out.push_back(model_breakdown_json(group));
  co_return out;
}

Task<Result<ordered_json>> get_recent_requests_command(Result<database::app::AppDatabase> database,
                                                       std::optional<std::uint32_t> limit,
                                                       std::optional<std::int64_t> before) {
  TAVRIN_CO_ASSIGN_OR_RETURN(auto db, database_for_command(std::move(database)));
  co_return co_await recent_requests_reply(std::move(db), limit, before);
}

Task<Result<ordered_json>> get_routing_model_breakdown_command(Result<database::app::AppDatabase> database) {
  TAVRIN_CO_ASSIGN_OR_RETURN(auto db, database_for_command(std::move(database)));
  co_return co_await model_breakdown_reply(std::move(db));
}

}  // namespace tavrin::models::routing
