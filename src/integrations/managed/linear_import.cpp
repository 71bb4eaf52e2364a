#include "integrations/managed/linear_import.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/json.hpp"
#include "integrations/managed/service.hpp"

namespace tavrin::integrations::managed {

namespace {

using nlohmann::json;

constexpr int kMaxPages = 100;

std::optional<std::string> text_member(const json& value, std::string_view name) {
  const json* found = json_member(value, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The first that is a text.
std::optional<std::string> first_text(std::initializer_list<std::optional<std::string>> candidates) {
  for (const auto& candidate : candidates) {
    if (candidate) return candidate;
  }
  return std::nullopt;
}

json copied_or_null(const json& value, std::string_view name) {
  const json* found = json_member(value, name);
  return found == nullptr ? json() : *found;
}

}  // namespace

std::optional<json> import_linear_issue(const json& issue, std::string_view connection_id, std::uint64_t now_millis) {
  const std::optional<std::string> id = first_text({text_member(issue, "uuid"), text_member(issue, "id")});
  const std::optional<std::string> title = text_member(issue, "title");
  if (!id || !title) return std::nullopt;
  const json* state = json_member(issue, "state");
  const json* team = json_member(issue, "team");
  const std::string status_type =
      first_text({text_member(issue, "statusType"), state ? text_member(*state, "type") : std::nullopt}).value_or("");
  const bool closed = status_type == "canceled" || status_type == "completed" || text_member(issue, "completedAt") ||
                      text_member(issue, "canceledAt");
  json record;
  record["id"] = "linear:" + std::string(connection_id) + ":" + *id;
  record["remoteId"] = *id;
  record["connection"] = std::string(connection_id);
  record["source"] = "managed:" + std::string(connection_id);
  record["title"] = *title;
  record["reference"] = first_text({text_member(issue, "identifier"), text_member(issue, "id")}).value_or(*id);
  record["url"] = copied_or_null(issue, "url");
  record["team"] = first_text({text_member(issue, "teamId"), team ? text_member(*team, "id") : std::nullopt,
                               team && team->is_string() ? std::optional<std::string>(team->get<std::string>())
                                                         : std::nullopt})
                       .value_or("");
  record["sourceStatus"] =
      first_text({text_member(issue, "status"), state ? text_member(*state, "name") : std::nullopt}).value_or("Unknown");
  record["closed"] = closed;
  record["dueDate"] = copied_or_null(issue, "dueDate");
  record["status"] = closed ? "done" : "accepted";
  record["createdAt"] = now_millis;
  record["updatedAt"] = now_millis;
  return record;
}

Task<Result<std::vector<json>>> import_linear_connection(ManagedIntegrationService& service, std::string connection_id) {
  auto discovering = service.list_connection_tools(connection_id);
  TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<json> tools, co_await std::move(discovering));
  auto tool = std::find_if(tools.begin(), tools.end(), [](const json& t) { return text_member(t, "name") == "list_issues"; });
  if (tool == tools.end()) co_return fail("This Linear connection does not expose list_issues");
  const json* schema = json_member(*tool, "inputSchema");
  const json* properties = schema ? json_member(*schema, "properties") : nullptr;
  if (properties == nullptr || !properties->is_object() || !properties->contains("assignee")) {
    co_return fail("Linear's issue filter changed; reconnect or update Tavrin before importing.");
  }
  const std::string cursor_name = properties->contains("cursor") ? "cursor" : "after";

  std::vector<json> records;
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  for (int requests = 0;; ++requests) {
    if (requests == kMaxPages) co_return fail("Linear returned too many pages. Existing tasks were kept.");
    json arguments{{"assignee", "me"}, {"limit", 100}, {"includeArchived", false}};
    if (cursor) arguments[cursor_name] = *cursor;
    auto calling = service.run_connection_operation(
        connection_id, CallToolOperation{.tool = "list_issues", .arguments = std::move(arguments)}, service.operation_limit());
    TAVRIN_CO_ASSIGN_OR_RETURN(json result, co_await std::move(calling));
    TAVRIN_CO_ASSIGN_OR_RETURN(json payload, parse_linear_tool_result(result));
    const json* issues = json_member(payload, "issues");
    if (issues == nullptr || !issues->is_array()) issues = payload.is_array() ? &payload : nullptr;
    if (issues == nullptr) co_return fail("Linear returned no issue list");
    const std::uint64_t now = unix_millis(service.clock().system_now());
    for (const json& issue : *issues) {
      auto record = import_linear_issue(issue, connection_id, now);
      if (!record) co_return fail("Linear returned an incomplete issue. Existing tasks were kept.");
      records.push_back(std::move(*record));
    }
    bool more = false;
    if (const json* top = json_member(payload, "hasNextPage"); top && top->is_boolean()) {
      more = top->get<bool>();
    } else if (const json* info = json_member(payload, "pageInfo")) {
      const json* inner = json_member(*info, "hasNextPage");
      more = inner && inner->is_boolean() && inner->get<bool>();
    }
    if (!more) co_return records;
    const json* info = json_member(payload, "pageInfo");
    std::optional<std::string> next = first_text(
        {text_member(payload, "cursor"), text_member(payload, "endCursor"), info ? text_member(*info, "endCursor") : std::nullopt});
    if (!next || !seen.insert(*next).second) co_return fail("Linear pagination did not advance. Existing tasks were kept.");
    cursor = std::move(next);
  }
}

Task<Result<json>> call_linear_connection_tool(ManagedIntegrationService& service, std::string connection_id,
                                               std::string tool, json arguments,
                                               std::optional<std::chrono::milliseconds> deadline) {
  auto calling = service.run_connection_operation(
      std::move(connection_id), CallToolOperation{.tool = std::move(tool), .arguments = std::move(arguments)},
      service.operation_limit());
  Result<json> result = fail("no answer");
  if (deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto passing = service.caller_deadline(*deadline);
    auto winner = co_await on_own_strand_when_bare(std::move(calling) || std::move(passing));
    if (winner.index() != 0) co_return std::unexpected(timeout_error());
    result = std::get<0>(std::move(winner));
  } else {
    result = co_await std::move(calling);
  }
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return parse_linear_tool_result(*result);
}

}  // namespace tavrin::integrations::managed
