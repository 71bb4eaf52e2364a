// The HTTP client of one custom MCP server over streamable HTTP: its checked URL and headers, no redirect,
// no retry and no proxy. The relay and the connection test each run the MCP client transport over it
// (mcp/client/http_transport.hpp).
//
//   TAVRIN_ASSIGN_OR_RETURN(mcp::McpHttpClient http, build_custom_mcp_http_client(url, headers, 1800s, ca_files));
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "codex/custom_mcp_rules.hpp"
#include "core/http_environment.hpp"
#include "mcp/http_server_client.hpp"

namespace tavrin::codex {

// Headers are checked before the URL. Redirects are never followed, nothing is retried, and no proxy is
// used, so the server's credentials go to the server alone. `ca_files`: the process's extra CA file record.
[[nodiscard]] Result<mcp::McpHttpClient> build_custom_mcp_http_client(std::string_view url, const HeaderPairs& headers,
                                                                       std::chrono::milliseconds timeout,
                                                                       std::shared_ptr<ExtraCaFiles> ca_files);

}  // namespace tavrin::codex
