// `Tavrin custom-mcp <name>`: the process the agent runtime starts for one of the user's own MCP
// servers. A stdio server is started on the relay's own standard streams, under a guard of its own that
// ends the server's whole tree with the server, the relay or the agent runtime's input; an http server is
// reached over streamable HTTP, every message passed through unchanged in both directions.
//
//   Status ran = co_await run_custom_mcp_relay(name, {.timings = relay_timings(),
//                                                     .open_http_upstream = mcp::client::open_pass_through_transport});
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "codex/custom_mcp_rules.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"
#include "mcp/http_server_client.hpp"
#include "mcp/server_transport.hpp"

namespace tavrin::codex {

struct RelayTimings {
  std::chrono::milliseconds http_timeout = std::chrono::seconds(1800);
  std::chrono::milliseconds drain = std::chrono::seconds(1);
  std::chrono::milliseconds close = std::chrono::seconds(1);
  // A stdio server after the agent runtime closed its input: how long it may go on (mcp_relay_eof_drain_ms),
  // then how long killing and reaping its tree may take (mcp_relay_tree_reap_ms).
  std::chrono::milliseconds stdio_eof_drain = std::chrono::seconds(2);
  std::chrono::milliseconds stdio_tree_reap = std::chrono::seconds(2);
};
// The defaults, shortened where `overrides` names a member.
RelayTimings relay_timings(const TimingOverrides& overrides);
// Whether `member` is one of those members.
bool is_relay_timing(std::string_view member);

// The streamable-HTTP transport to an http server over its client. It comes from the MCP client
// (mcp/client), which is built after codex, so start-up hands it in.
using OpenHttpUpstream = std::function<std::shared_ptr<mcp::McpTransport>(mcp::McpHttpClient, Executor)>;

struct RelayServices {
  RelayTimings timings = {};
  OpenHttpUpstream open_http_upstream = {};
  // What the upstream's client trusts of the extra CA file: the process's.
  std::shared_ptr<ExtraCaFiles> ca_files = {};
};

// The whole mode. Its error texts reach nobody: the caller shows one fixed sentence.
[[nodiscard]] Task<Status> run_custom_mcp_relay(std::string server_name, RelayServices services);

// Starts the child on this process's standard input and output under `guard_program`'s process guard and
// waits for the guard: "Cannot launch MCP server", or "MCP server exited unsuccessfully" for an exit code
// other than 0 (a server ended after the input's end included).
[[nodiscard]] Task<Status> run_stdio_launch(RelayStdioLaunch launch, std::filesystem::path guard_program,
                                            RelayTimings timings);

// Passes messages both ways until downstream input ends (success), upstream ends (after a bounded
// drain of the writes downstream), or a write downstream fails. A request that cannot be handed
// upstream is answered -32603 "MCP upstream request failed". Closes both sides, each bounded.
[[nodiscard]] Task<Status> relay_messages(std::shared_ptr<mcp::McpTransport> downstream,
                                          std::shared_ptr<mcp::McpTransport> upstream, RelayTimings timings);

}  // namespace tavrin::codex
