// The connection test of a user-defined MCP server: the session that connects, checks and lists the tools
// before one deadline, the supervisor that owns a child server and ends and reaps its whole process tree,
// and the probe that prepares either kind of connection and assembles the result the settings page shows.
//
//   ProbeResult result = co_await probe_custom_mcp_server(std::move(server), probe_timings(overrides), self);
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.hpp"
#include "core/channels.hpp"
#include "core/clock.hpp"
#include "core/http_environment.hpp"
#include "core/timing_overrides.hpp"
#include "mcp/client/checked_transport.hpp"
#include "mcp/client/client_session.hpp"
#include "mcp/client/probe_result.hpp"
#include "mcp/client/server_setup.hpp"
#include "platform/process_tree.hpp"

namespace tavrin::mcp::client {

// Every wait of a probe; the start-up's timing overrides may shorten them (members named below).
struct ProbeTimings {
  std::chrono::milliseconds http_session{24'000};   // mcp_probe_http_session_ms
  std::chrono::milliseconds http_request{8'000};    // mcp_probe_http_request_ms
  std::chrono::milliseconds stdio_session{15'000};  // mcp_probe_stdio_session_ms
  std::chrono::milliseconds control_post{250};      // mcp_probe_control_post_ms: also the DELETE's own limit
  std::chrono::milliseconds close{250};             // mcp_probe_close_ms
  std::chrono::milliseconds tree_wait{2'000};       // mcp_probe_tree_wait_ms: descendants, then the child
  std::chrono::milliseconds session_delete_wait{5'000};
  std::chrono::milliseconds exit_poll{20};
  // The session deadlines are read on it.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // What an HTTP server's client trusts of the extra CA file: the program's.
  std::shared_ptr<ExtraCaFiles> ca_files{};
};
ProbeTimings probe_timings(const TimingOverrides& overrides);
bool is_probe_timing(std::string_view member);

// "tavrin-mcp-probe", the program's version, the legacy offer "2025-11-25", no capabilities.
ClientIdentity probe_client_identity();

struct ProbeOutcome {
  std::string protocol_version = {};
  std::vector<ProbeToolSummary> tools = {};
  std::vector<std::string> warnings = {};
  bool tools_complete = true;
};
using SessionResult = Result<ProbeOutcome>;

Task<SessionResult> run_probe_session(std::unique_ptr<ReturningTransport> transport, std::shared_ptr<ReturnSlot> slot,
                                      std::shared_ptr<ProbeState> state, std::chrono::steady_clock::time_point deadline,
                                      CancellationSignal stop, ProbeTimings timings);

// Runs detached: the session over the child's pipes, then the end of its tree, then the reply (dropped
// when nobody waits for it any more).
Task<void> run_stdio_probe_supervisor(platform::OwnedProcessTree tree, std::chrono::milliseconds time_limit,
                                      CancellationSignal stop, OneShotSender<SessionResult> reply,
                                      ProbeTimings timings);

// Never fails: every problem is a text inside the result. Saved settings are never changed. A child-process
// server runs under the process guard of `guard_program` (this program, in production), whose keeper writes
// its tree's record in `records` (the profile's process-trees folder) and ends what earlier records there
// prove a crash left running.
Task<ProbeResult> probe_custom_mcp_server(ProbeServer server, ProbeTimings timings, std::filesystem::path guard_program,
                                          std::optional<std::filesystem::path> records = std::nullopt);

}  // namespace tavrin::mcp::client
