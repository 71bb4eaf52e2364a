#include "mcp/client/probe.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/signal_race.hpp"
#include "core/text.hpp"
#include "core/timing_overrides.hpp"
#include "core/version.hpp"
#include "mcp/client/http_transport.hpp"
#include "mcp/client/line_transport.hpp"
#include "mcp/client/server_setup.hpp"
#include "mcp/server_process.hpp"
#include "platform/process.hpp"
#include "platform/process_guard.hpp"
#include "web/url_rules.hpp"

namespace tavrin::mcp::client {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {
namespace probe_impl {

constexpr TimingMember<ProbeTimings> kTimingMembers[] = {
    {"mcp_probe_http_session_ms", &ProbeTimings::http_session},
    {"mcp_probe_http_request_ms", &ProbeTimings::http_request},
    {"mcp_probe_stdio_session_ms", &ProbeTimings::stdio_session},
    {"mcp_probe_control_post_ms", &ProbeTimings::control_post},
    {"mcp_probe_close_ms", &ProbeTimings::close},
    {"mcp_probe_tree_wait_ms", &ProbeTimings::tree_wait},
};

bool is_accepted_version(std::string_view version) {
  const auto& versions = discovery_versions();
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

Clock::duration remaining(Clock::time_point deadline, const tavrin::Clock& clock) {
  return std::max(deadline - clock.monotonic_now(), Clock::duration::zero());
}

ProbeResult failed_result(std::string error, std::vector<std::string> warnings) {
  return ProbeResult{.ok = false,
                               .protocol_version = std::nullopt,
                               .tools_complete = false,
                               .tools = {},
                               .warnings = std::move(warnings),
                               .error = std::move(error)};
}

std::vector<std::string> placeholder_warnings(const std::set<std::string>& missing) {
  std::vector<std::string> warnings;
  for (const auto& name : missing) {
    warnings.push_back("${" + name + "} is not set in Tavrin's SQLite secret store; this server will be started without it");
  }
  return warnings;
}

ProbeResult assemble(SessionResult session, std::vector<std::string> warnings) {
  if (!session) return failed_result(session.error().what(), std::move(warnings));
  for (auto& warning : session->warnings) warnings.push_back(std::move(warning));
  return ProbeResult{.ok = true,
                               .protocol_version = std::move(session->protocol_version),
                               .tools_complete = session->tools_complete,
                               .tools = std::move(session->tools),
                               .warnings = std::move(warnings),
                               .error = std::nullopt};
}

Task<SessionResult> probe_http(const ProbeServer& server, std::set<std::string>& missing, const ProbeTimings& timings) {
  const std::string trimmed(trim_unicode_space(server.url.value_or("")));
  if (auto checked = web::validate_https_url(trimmed); !checked) co_return fail(checked.error().what());
  const ServerSettingsRules& rules = *server.rules;
  const std::string expanded = rules.expand(trimmed, missing);
  EnvPairs headers = server.headers;
  for (auto& header : headers) header.second = rules.expand(header.second, missing);
  auto endpoint = web::validate_https_url(expanded);
  if (!endpoint) co_return fail(endpoint.error().what());
  auto http = rules.http_client(*endpoint, headers, timings.http_request, timings.ca_files);
  if (!http) co_return fail(http.error().what());

  CancellationSignal stop;
  auto note = std::make_shared<HttpProbeNote>();
  const Executor executor = co_await boost::asio::this_coro::executor;
  ProbeHttpClient client(std::move(*http), stop, note, timings.control_post);
  auto inner = std::make_unique<StreamableHttpTransport>(
      std::move(client),
      HttpTransportSettings{.endpoint = *endpoint,
                            .control_post_limit = timings.control_post,
                            .delete_wait = timings.session_delete_wait},
      executor);
  auto state = std::make_shared<ProbeState>();
  auto slot = std::make_shared<ReturnSlot>();
  auto transport =
      std::make_unique<ReturningTransport>(std::make_unique<CheckedTransport>(std::move(inner), state), slot);
  const Clock::time_point deadline = timings.clock->monotonic_now() + timings.http_session;
  Task<SessionResult> running = run_probe_session(std::move(transport), slot, state, deadline, stop, timings);
  SessionResult result = co_await std::move(running);
  if (auto reason = take_note(*note)) {
    if (!result) {
      result = fail(result.error().what() + ": " + *reason);
    } else if (!result->tools_complete) {
      result->warnings.push_back(std::move(*reason));
    }
  }
  stop.fire();
  take_returned(*slot).reset();
  co_return result;
}

Task<SessionResult> probe_stdio(const ProbeServer& server, std::set<std::string>& missing, const ProbeTimings& timings,
                                const std::filesystem::path& guard_program,
                                const std::optional<std::filesystem::path>& records) {
  const std::string trimmed(trim_unicode_space(server.command.value_or("")));
  if (trimmed.empty()) co_return fail("A command is required");
  const ServerSettingsRules& rules = *server.rules;
  const std::string command = rules.expand(trimmed, missing);
  std::optional<std::string> cwd;
  if (server.cwd && !trim_unicode_space(*server.cwd).empty()) {
    cwd = rules.expand(trim_unicode_space(*server.cwd), missing);
  }
  const std::map<std::string, std::string> desktop_env = platform::process_environment();
  const EnvPairs env = custom_server_child_env(server, missing, desktop_env);
  std::optional<std::string_view> path;
  if (auto it = desktop_env.find("PATH"); it != desktop_env.end()) path = it->second;
  auto resolved = resolve_server_command(command, path);
  if (!resolved) {
    // A command given as a path is never looked up on PATH: say what is wrong with that path.
    if (command.find('/') != std::string::npos) {
      std::error_code error;
      if (!std::filesystem::exists(command, error)) {
        co_return fail("Command '" + command + "' does not exist. Check the path in the server's command.");
      }
      co_return fail("Command '" + command + "' is not an executable file. Check the path, or make it executable.");
    }
    co_return fail("Command '" + command + "' was not found on PATH");
  }

  std::vector<std::string> args = std::move(resolved->leading_args);
  for (const auto& arg : server.args) args.push_back(rules.expand(arg, missing));
  if (Status allowed = platform::check_sidecar_spawn_allowed(); !allowed) {
    co_return fail("Could not start MCP server: " + allowed.error().what());
  }
  mcp::ServerProcess child;
  child.program = std::move(resolved->program);
  child.args = std::move(args);
  child.env = std::map<std::string, std::string>(env.begin(), env.end());
  child.cwd = std::move(cwd);
  child.stdio = platform::Stdio::pipe;
  child.guard.program = guard_program;
  // Written down, so that a start after a crash of the desktop and the server's guards can end what it left.
  child.guard.records = records;
  child.guard.timings = {.eof_drain = timings.tree_wait, .reap = timings.tree_wait, .poll = timings.exit_poll};
  auto tree = co_await mcp::start_server_process(std::move(child));
  if (!tree) co_return fail("Could not start MCP server: " + tree.error().what());
  // Dropping the tree on these paths kills the child.
  if (!tree->stdin_pipe) co_return fail("MCP child has no stdin");
  if (!tree->stdout_pipe) co_return fail("MCP child has no stdout");

  CancellationSignal stop;
  auto [sender, receiver] = make_one_shot<SessionResult>();
  const Executor executor = co_await boost::asio::this_coro::executor;
  spawn(executor, run_stdio_probe_supervisor(std::move(*tree), timings.stdio_session, stop, std::move(sender), timings),
        "mcp probe supervisor");
  // Raised however this wait ends, abandoned included, so that a session still listing stops at once.
  struct RaiseOnExit {
    CancellationSignal stop;
    ~RaiseOnExit() { stop.fire(); }
  } raise_on_exit{stop};
  std::optional<SessionResult> reply = co_await receiver.receive();
  if (!reply) co_return fail("MCP probe supervisor stopped");
  co_return std::move(*reply);
}

}  // namespace probe_impl
}  // namespace

using namespace probe_impl;

ProbeTimings probe_timings(const TimingOverrides& overrides) {
  return overrides.shortened<ProbeTimings>(kTimingMembers);
}

bool is_probe_timing(std::string_view member) {
  return lists_timing(kTimingMembers, member);
}

ClientIdentity probe_client_identity() {
  return ClientIdentity{.name = "tavrin-mcp-probe", .version = kAppVersion, .protocol_version = "2025-11-25"};
}

Task<SessionResult> run_probe_session(std::unique_ptr<ReturningTransport> transport, std::shared_ptr<ReturnSlot> slot,
                                      std::shared_ptr<ProbeState> state, Clock::time_point deadline,
                                      CancellationSignal stop, ProbeTimings timings) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  // Raised at the end of every path, so nothing of the client or its transport outlives the session.
  CancellationSignal session_signal = stop.child();
  struct RaiseOnExit {
    CancellationSignal signal;
    ~RaiseOnExit() { signal.fire(); }
  } raise_on_exit{session_signal};

  auto connecting = connect_with_discovery(probe_client_identity(), std::move(transport), slot, session_signal, executor);
  auto connected = co_await with_timeout(std::move(connecting), remaining(deadline, *timings.clock));
  // The time-out shares the channel of the handshake's own failures, which carry no code.
  if (!connected && connected.error().code() == "timeout") co_return fail("MCP connection timed out");
  if (!connected) co_return fail(connection_error_text(connected.error().what(), *state));
  std::shared_ptr<ClientSession> session = std::move(*connected);

  const PeerInfo& peer = session->peer();
  if (!peer.server_info.is_object() && !peer.server_info.is_null()) {
    co_await session->close(timings.close);
    co_return fail("MCP connection did not establish peer information");
  }
  if (!is_accepted_version(peer.protocol_version)) {
    co_await session->close(timings.close);
    co_return fail("Unsupported MCP protocol");
  }
  ProbeOutcome outcome{.protocol_version = peer.protocol_version, .tools = {}, .warnings = {}, .tools_complete = true};
  if (!peer.capabilities.is_object() || !peer.capabilities.contains("tools")) {
    outcome.warnings.emplace_back("Connected; the server does not advertise a tools capability");
  } else {
    std::set<std::string> names_seen;
    std::set<std::string> cursors_seen;
    auto listing = list_all_tools(*session, outcome.tools, names_seen, cursors_seen, *state);
    auto bounded = with_timeout(std::move(listing), remaining(deadline, *timings.clock));
    auto listed = co_await unless_fired(std::move(bounded), stop);
    std::optional<std::string> reason;
    if (!listed) {
      reason = "MCP probe cancelled";
    } else if (!*listed) {
      reason = listed->error().code() == "timeout" ? std::string("tools/list timed out") : listed->error().what();
    }
    if (reason) {
      outcome.warnings.push_back("Connected, but listing tools did not complete: " + *reason);
      outcome.tools_complete = false;
    }
  }
  co_await session->close(timings.close);
  co_return outcome;
}

Task<void> run_stdio_probe_supervisor(platform::OwnedProcessTree tree, std::chrono::milliseconds time_limit,
                                      CancellationSignal stop, OneShotSender<SessionResult> reply,
                                      ProbeTimings timings) {
  const Clock::time_point deadline = timings.clock->monotonic_now() + time_limit;
  const Executor executor = co_await boost::asio::this_coro::executor;
  SessionResult result;
  {
    auto state = std::make_shared<ProbeState>();
    auto slot = std::make_shared<ReturnSlot>();
    auto reader = std::make_unique<LimitedReader>(pipe_reader(executor, std::move(tree.stdout_pipe)));
    auto line =
        std::make_unique<LineTransport>(std::move(reader), pipe_writer(executor, std::move(tree.stdin_pipe)), state);
    auto transport =
        std::make_unique<ReturningTransport>(std::make_unique<CheckedTransport>(std::move(line), state), slot);
    Task<SessionResult> running = run_probe_session(std::move(transport), slot, state, deadline, stop, timings);
    result = co_await std::move(running);
    take_returned(*slot).reset();
  }
  const platform::OwnedTreeStopLimits limits{.descendants = timings.tree_wait, .child = timings.tree_wait,
                                             .poll = timings.exit_poll};
  Task<Status> stopping = platform::stop_owned_process_tree(tree, limits);
  Status stopped = co_await std::move(stopping);
  if (!stopped && result) {
    result->warnings.push_back("Could not stop and reap the MCP process tree: " + stopped.error().message());
  }
  (void)reply.send(std::move(result));
}

Task<ProbeResult> probe_custom_mcp_server(ProbeServer server, ProbeTimings timings, std::filesystem::path guard_program,
                                          std::optional<std::filesystem::path> records) {
  // Without the rules of its settings nothing of the server can be read.
  if (!server.rules) co_return failed_result("MCP server settings cannot be read", {});
  std::set<std::string> missing;
  SessionResult session;
  if (server.over_http) {
    Task<SessionResult> probing = probe_http(server, missing, timings);
    session = co_await std::move(probing);
  } else {
    Task<SessionResult> probing = probe_stdio(server, missing, timings, guard_program, records);
    session = co_await std::move(probing);
  }
  co_return assemble(std::move(session), placeholder_warnings(missing));
}

}  // namespace tavrin::mcp::client
