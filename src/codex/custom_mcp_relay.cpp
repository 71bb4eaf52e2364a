#include "codex/custom_mcp_relay.hpp"

#include <unistd.h>

#include <csignal>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "codex/custom_mcp_http_client.hpp"
#include "core/channels.hpp"
#include "core/timing_overrides.hpp"
#include "core/secret_wipe.hpp"
#include "database/app/db.hpp"
#include "database/app/secret_store.hpp"
#include "mcp/server_process.hpp"
#include "mcp/stdio.hpp"
#include "platform/process.hpp"
#include "platform/process_guard.hpp"
#include "platform/system.hpp"


namespace tavrin::codex {

namespace {
namespace custom_mcp_relay_impl {

constexpr TimingMember<RelayTimings> kTimingMembers[] = {
    {"mcp_relay_eof_drain_ms", &RelayTimings::stdio_eof_drain},
    {"mcp_relay_tree_reap_ms", &RelayTimings::stdio_tree_reap},
};

struct RelayEvent {
  enum class Kind { from_downstream, downstream_ended, from_upstream, upstream_ended, sent_upstream, sent_downstream };
  Kind kind;
  nlohmann::json body = nullptr;
  bool failed = false;
  std::optional<nlohmann::json> request_id = {};
};
using Events = std::shared_ptr<AsyncQueue<RelayEvent>>;

Task<void> read_side(std::shared_ptr<mcp::McpTransport> side, Events events, RelayEvent::Kind message,
                     RelayEvent::Kind ended) {
  for (;;) {
    auto next = co_await side->receive();
    if (!next) break;
    if (!events->push(RelayEvent{.kind = message, .body = std::move(next->body)})) co_return;
  }
  events->push(RelayEvent{.kind = ended});
}

Task<void> send_to(std::shared_ptr<mcp::McpTransport> side, Events events, nlohmann::json body, RelayEvent::Kind done,
                   std::optional<nlohmann::json> request_id) {
  Status sent = co_await side->send(std::move(body));
  events->push(RelayEvent{.kind = done, .failed = !sent, .request_id = std::move(request_id)});
}

std::optional<nlohmann::json> request_id(const nlohmann::json& body) {
  if (!body.is_object() || !body.contains("method")) return std::nullopt;
  auto id = body.find("id");
  if (id == body.end() || !(id->is_number() || id->is_string())) return std::nullopt;
  return *id;
}

// Waits for the writes still in flight downstream once upstream has ended.
Task<Status> drain_downstream(Events events, std::size_t pending) {
  while (pending > 0) {
    auto event = co_await events->pop();
    if (!event) co_return Status{};
    if (event->kind != RelayEvent::Kind::sent_downstream) continue;
    --pending;
    if (event->failed) co_return fail("MCP downstream send failed");
  }
  co_return Status{};
}

Task<void> close_side(std::shared_ptr<mcp::McpTransport> side) { co_await side->close(); }

// The child's environment: ours, the server's entries on top, the routing credentials taken out.
std::map<std::string, std::string> child_environment(const std::map<std::string, std::string>& server_env) {
  std::map<std::string, std::string> env = platform::process_environment();
  for (const auto& [name, value] : server_env) env[name] = value;
  for (std::string_view removed : kRemovedChildVariables) env.erase(std::string(removed));
  return env;
}

Task<Result<RelayLaunch>> choose_launch(const database::app::SecretStore& store, const std::string& name) {
  auto servers = co_await load_custom_mcp_servers(store);
  if (!servers) co_return std::unexpected(servers.error());
  auto found = std::find_if(servers->begin(), servers->end(), [&](const CustomMcpServer& s) { return s.name == name; });
  if (found == servers->end()) co_return fail("Unknown MCP server");
  auto secret = co_await store.read_secret(std::string(kSecretEnvValuesSecret));
  if (!secret) co_return std::unexpected(secret.error());
  std::string text = secret->value_or("");
  const PlaceholderValues values = parse_env_lines(text);
  wipe_string(text);
  if (secret->has_value()) wipe_string(**secret);
  auto launch = resolve_relay_launch(*found, values);
  if (!launch) co_return fail("MCP server is disabled or invalid");
  co_return std::move(*launch);
}

}  // namespace custom_mcp_relay_impl
}  // namespace

using namespace custom_mcp_relay_impl;

RelayTimings relay_timings(const TimingOverrides& overrides) {
  return overrides.shortened<RelayTimings>(kTimingMembers);
}

bool is_relay_timing(std::string_view member) {
  return lists_timing(kTimingMembers, member);
}

Task<Status> run_stdio_launch(RelayStdioLaunch launch, std::filesystem::path guard_program, RelayTimings timings) {
  // The relay may be killed outright; the guard, its child, still ends the server's tree then.
  mcp::ServerProcess server;
  server.program = std::move(launch.program);
  // The child changes to the server's working folder before it starts: a relative program path still
  // names the file below the relay's own folder.
  if (server.program.find('/') != std::string::npos && std::filesystem::path(server.program).is_relative()) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(server.program, ec);
    if (ec) co_return fail("Cannot launch MCP server");
    server.program = absolute.string();
  }
  server.args = std::move(launch.args);
  server.env = child_environment(launch.env);
  server.cwd = std::move(launch.cwd);
  server.stdio = platform::Stdio::inherit;
  server.guard.program = std::move(guard_program);
  server.guard.timings.eof_drain = timings.stdio_eof_drain;
  server.guard.timings.reap = timings.stdio_tree_reap;
  auto tree = co_await mcp::start_server_process(std::move(server));
  if (!tree) co_return fail("Cannot launch MCP server");
  // Dropping the tree (a cancelled wait) tells the guard to end it.
  auto shared_tree = std::make_shared<platform::OwnedProcessTree>(std::move(*tree));
  auto wait = [shared_tree] { return shared_tree->child->wait(); };
  const std::uint32_t status = co_await run_blocking(std::move(wait));
  if (status != 0) co_return fail("MCP server exited unsuccessfully");
  co_return Status{};
}

Task<Status> relay_messages(std::shared_ptr<mcp::McpTransport> downstream, std::shared_ptr<mcp::McpTransport> upstream,
                            RelayTimings timings) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  auto events = std::make_shared<AsyncQueue<RelayEvent>>();
  spawn(executor, read_side(downstream, events, RelayEvent::Kind::from_downstream, RelayEvent::Kind::downstream_ended),
        "relay downstream");
  spawn(executor, read_side(upstream, events, RelayEvent::Kind::from_upstream, RelayEvent::Kind::upstream_ended),
        "relay upstream");
  std::size_t pending_downstream = 0;
  Status outcome;
  for (bool running = true; running;) {
    auto event = co_await events->pop();
    if (!event) break;
    switch (event->kind) {
      case RelayEvent::Kind::from_downstream: {
        auto id = request_id(event->body);
        spawn(executor, send_to(upstream, events, std::move(event->body), RelayEvent::Kind::sent_upstream, std::move(id)),
              "relay upstream send");
        break;
      }
      case RelayEvent::Kind::downstream_ended:
        running = false;
        break;
      case RelayEvent::Kind::from_upstream:
        ++pending_downstream;
        spawn(executor, send_to(downstream, events, std::move(event->body), RelayEvent::Kind::sent_downstream, std::nullopt),
              "relay downstream send");
        break;
      case RelayEvent::Kind::upstream_ended: {
        Status drained = co_await with_timeout(drain_downstream(events, pending_downstream), timings.drain);
        if (!drained) {
          outcome = drained.error().code() == "timeout" ? fail("MCP downstream send timed out") : drained;
        }
        running = false;
        break;
      }
      case RelayEvent::Kind::sent_upstream:
        if (event->failed && event->request_id) {
          ++pending_downstream;
          nlohmann::json answer = {{"jsonrpc", "2.0"},
                                   {"id", *event->request_id},
                                   {"error", {{"code", -32603}, {"message", "MCP upstream request failed"}}}};
          spawn(executor, send_to(downstream, events, std::move(answer), RelayEvent::Kind::sent_downstream, std::nullopt),
                "relay downstream send");
        }
        break;
      case RelayEvent::Kind::sent_downstream:
        --pending_downstream;
        if (event->failed) {
          outcome = fail("MCP downstream send failed");
          running = false;
        }
        break;
    }
  }
  events->close(true);
  (void)co_await with_timeout(close_side(upstream), timings.close);
  (void)co_await with_timeout(close_side(downstream), timings.close);
  co_return outcome;
}

Task<Status> run_custom_mcp_relay(std::string server_name, RelayServices services) {
  const RelayTimings& timings = services.timings;
  auto path = database::app::app_database_path();
  if (!path) co_return fail("Storage unavailable");
  Result<RelayLaunch> launch = fail("Storage unavailable");
  {
    auto database = co_await database::app::open_app_database_connection(*path);
    if (!database) co_return fail("Storage unavailable");
    const database::app::AppSecretStore store(*database);
    launch = co_await choose_launch(store, server_name);
    // Closed before anything is launched; a close that fails leaves the storage in doubt.
    if (!database->connection().close()) co_return fail("Cannot close configuration storage");
  }
  if (!launch) co_return std::unexpected(launch.error());
  if (auto* stdio = std::get_if<RelayStdioLaunch>(&*launch)) {
    // This program is the guard.
    auto self = platform::executable_for_child();
    if (!self) co_return fail("Cannot launch MCP server");
    co_return co_await run_stdio_launch(std::move(*stdio), std::move(*self), timings);
  }

  auto& http = std::get<RelayHttpLaunch>(*launch);
  HeaderPairs headers(http.headers.begin(), http.headers.end());
  auto client = build_custom_mcp_http_client(http.url, headers, timings.http_timeout, services.ca_files);
  if (!client) co_return std::unexpected(client.error());
  // A reader that went away must fail the write, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  const Executor executor = co_await boost::asio::this_coro::executor;
  if (!services.open_http_upstream) co_return fail("MCP upstream transport unavailable");
  std::shared_ptr<mcp::McpTransport> upstream = services.open_http_upstream(std::move(*client), executor);
  auto downstream =
      std::make_shared<mcp::StdioTransport>(mcp::open_stdin_reader(executor), mcp::open_stdout_writer(executor));
  co_return co_await relay_messages(std::move(downstream), std::move(upstream), timings);
}

}  // namespace tavrin::codex
