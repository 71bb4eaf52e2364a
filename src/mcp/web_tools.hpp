// The tool-call handlers of the web tools: `web_search`, `web_extract` and the artifacts' `http.get`.
// Each takes the call's arguments and answers the tool's outcome.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.hpp"
#include "mcp/tool_types.hpp"
#include "models/routing/completion.hpp"
#include "web/fetch_timings.hpp"
#include "web/search.hpp"

namespace tavrin::mcp {

// The search's cloud step on `road` in the desktop process, over loopback to the desktop's routing server
// in a helper; the fallback on `network`'s pages.
Task<ToolOutcome> web_search_tool(models::routing::CompletionRoad road, nlohmann::json arguments,
                                  web::WebSearchNetwork network = web::search_network_from_environment(nullptr));
// The page at `url` as text for the agent (a JSON string), or the extraction's failure text.
// `ca_files`: what the page's clients trust of the extra CA file; none: read for each.
Task<ToolOutcome> web_extract_tool(nlohmann::json arguments, web::WebFetchTimings timings = {},
                                   std::shared_ptr<ExtraCaFiles> ca_files = nullptr);
// One plain GET of an artifact's `url`: HTTPS, or HTTP to loopback; no redirect, no link-local address,
// at most 5 MiB of UTF-8; the parsed JSON value, else the text as a JSON string.
Task<ToolOutcome> http_get_tool(nlohmann::json arguments, web::WebFetchTimings timings = {},
                                std::shared_ptr<ExtraCaFiles> ca_files = nullptr);

}  // namespace tavrin::mcp
