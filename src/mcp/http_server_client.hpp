// The HTTP client of one MCP server reached over streamable HTTP: the client, the server's URL and the
// headers every request carries. The custom servers' relay and connection test and the managed
// integrations' providers each run the MCP client transport (mcp/client/http_transport.hpp) over one.
#pragma once

#include <map>
#include <string>

#include "core/http_client.hpp"

namespace tavrin::mcp {

struct McpHttpClient {
  HttpClient client;
  std::string url;
  std::map<std::string, std::string> headers;  // sent with every request, marked sensitive
};

}  // namespace tavrin::mcp
