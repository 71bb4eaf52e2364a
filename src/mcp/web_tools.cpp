#include "mcp/web_tools.hpp"

#include <nlohmann/json.hpp>

#include "mcp/dispatch.hpp"
#include "models/routing/completion.hpp"
#include "web/search.hpp"

namespace tavrin::mcp {

// The search's cloud step goes through the routing client of this process: in process in the desktop, over
// loopback to the desktop's routing server in a helper.
static Task<Result<nlohmann::json>> routed_search_completion(std::string operation, nlohmann::json body) {
  auto reply = co_await models::routing::request_main_app_completion(std::move(operation), std::move(body), false);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return std::move(reply->first);
}
Task<ToolOutcome> web_search_tool(nlohmann::json arguments) {
  web::CloudCompletion complete = routed_search_completion;
  Result<std::string> text = co_await web::run_web_search(std::move(arguments), std::move(complete));
  if (!text) co_return std::unexpected(text.error().what());
  co_return nlohmann::json(std::move(*text));
}

// The web fetch is not built yet: the tools answer as unknown until it is.
Task<ToolOutcome> web_extract_tool(nlohmann::json /*arguments*/) { co_return std::unexpected(unknown_tool_text("web_extract")); }
Task<ToolOutcome> http_get_tool(nlohmann::json /*arguments*/) { co_return std::unexpected(unknown_tool_text("http.get")); }

}  // namespace tavrin::mcp
