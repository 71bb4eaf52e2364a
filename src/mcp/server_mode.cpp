#include "mcp/server_mode.hpp"

#include <cstdio>

namespace tavrin::mcp {

boost::asio::awaitable<void> run_mcp_server_mode() {
  std::fputs("[mcp] the MCP server mode is not available in this build yet\n", stderr);
  co_return;
}

boost::asio::awaitable<Status> run_custom_mcp_relay(std::string /*server_name*/) {
  co_return fail("the custom MCP relay is not available in this build yet", "unavailable");
}

}  // namespace tavrin::mcp
