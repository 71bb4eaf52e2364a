// The client's handshake with its fallback and the paginated tool listing with its limits, against an
// in-memory server behind the real checking wrappers.
#include <csignal>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/channels.hpp"
#include "core/runtime.hpp"
#include "mcp/client/client_session.hpp"
#include "mcp/client/jsonrpc.hpp"
#include "mcp/client/line_transport.hpp"
#include "mcp/client/probe.hpp"
#include "mcp/client/scripted_transport.hpp"
#include "platform/process.hpp"

namespace tavrin::mcp::client {
namespace {

using nlohmann::json;

json rpc_error(const json& request, int code) { return error_message(request["id"], code, "refused"); }
json result(const json& request, json body) { return result_message(request["id"], std::move(body)); }

json initialize_result(std::string version) {
  return {{"protocolVersion", std::move(version)},
          {"capabilities", {{"tools", json::object()}}},
          {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
}

struct Connection {
  std::shared_ptr<ScriptedTransport::Script> script = std::make_shared<ScriptedTransport::Script>();
  std::shared_ptr<ProbeState> state = std::make_shared<ProbeState>();
  std::shared_ptr<ReturnSlot> slot = std::make_shared<ReturnSlot>();

  std::unique_ptr<ReturningTransport> transport() {
    return std::make_unique<ReturningTransport>(
        std::make_unique<CheckedTransport>(std::make_unique<ScriptedTransport>(script), state), slot);
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& message : script->sent_copy()) out.push_back(message.value("method", "(answer)"));
    return out;
  }
};

// The connection's outcome: the peer's version, or the error text.
std::string connect(Connection& c) {
  return run_current_thread([&]() -> Task<std::string> {
    auto session = co_await connect_with_discovery(probe_client_identity(), c.transport(), c.slot,
                                                   CancellationSignal(), co_await boost::asio::this_coro::executor);
    if (!session) co_return session.error().what();
    std::string version = (*session)->peer().protocol_version;
    co_await (*session)->close(std::chrono::seconds(5));
    co_return version;
  }());
}

TEST(ConnectWithDiscovery, FallsBackToInitializeOnlyAfterAJsonRpcErrorOutsideTheVersionCodes) {
  struct Case {
    const char* name;
    std::function<std::vector<json>(const json&)> server;
    std::string outcome;
  };
  const Case cases[] = {
      {"-32601 then initialize",
       [](const json& m) -> std::vector<json> {
         if (m.value("method", "") == "server/discover") return {rpc_error(m, -32601)};
         if (m.value("method", "") == "initialize") return {result(m, initialize_result("2025-06-18"))};
         return {};
       },
       "2025-06-18"},
      {"-32021 ends it",
       [](const json& m) -> std::vector<json> {
         if (m.value("method", "") == "server/discover") return {rpc_error(m, -32021)};
         return {};
       },
       "JSON-RPC error -32021"},
      {"both refused",
       [](const json& m) -> std::vector<json> {
         if (m.contains("id")) return {rpc_error(m, -32601)};
         return {};
       },
       "server/discover was rejected (JSON-RPC error -32601); legacy initialize failed (JSON-RPC error -32601). "
       "Check the MCP endpoint and supported protocols"},
      {"initialize picks a version we did not offer",
       [](const json& m) -> std::vector<json> {
         if (m.value("method", "") == "server/discover") return {rpc_error(m, -32601)};
         if (m.value("method", "") == "initialize") return {result(m, initialize_result("2026-07-28"))};
         return {};
       },
       "server/discover was rejected (JSON-RPC error -32601); legacy initialize failed (MCP connection closed before "
       "startup completed). Check the MCP endpoint and supported protocols"},
      {"discovery of the newest version",
       [](const json& m) -> std::vector<json> {
         if (m.value("method", "") == "server/discover") {
           return {result(m, {{"supportedVersions", {"2025-06-18", "2026-07-28"}},
                              {"capabilities", json::object()},
                              {"resultType", "complete"}})};
         }
         return {};
       },
       "2026-07-28"},
      {"discovery with nothing in common",
       [](const json& m) -> std::vector<json> {
         return {result(m, {{"supportedVersions", {"2099-01-01"}}, {"resultType", "complete"}})};
       },
       "no compatible MCP protocol version"},
  };
  for (const auto& c : cases) {
    Connection connection;
    connection.script->responder = c.server;
    EXPECT_EQ(connect(connection), c.outcome) << c.name;
  }
}

TEST(ConnectWithDiscovery, AConnectionThatClosesOnDiscoveryGetsNoSecondAttempt) {
  Connection connection;
  connection.script->responder = [&](const json&) -> std::vector<json> {
    connection.script->incoming.close();
    return {};
  };
  EXPECT_EQ(connect(connection), "MCP connection closed before startup completed");
  EXPECT_EQ(connection.methods(), std::vector<std::string>{"server/discover"});
}

TEST(ConnectWithDiscovery, TheLegacyHandshakeAnswersAServerPingAndSaysItIsInitialized) {
  Connection connection;
  connection.script->responder = [](const json& m) -> std::vector<json> {
    if (m.value("method", "") == "server/discover") return {rpc_error(m, -32601)};
    if (m.value("method", "") == "initialize") {
      return {request_message(RequestId(std::string("p")), "ping", nullptr), result(m, initialize_result("2025-11-25"))};
    }
    return {};
  };
  EXPECT_EQ(connect(connection), "2025-11-25");
  EXPECT_EQ(connection.methods(),
            (std::vector<std::string>{"server/discover", "initialize", "(answer)", "notifications/initialized"}));
  EXPECT_EQ(connection.script->sent_copy().at(1)["params"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(connection.script->sent_copy().at(1)["params"]["clientInfo"]["name"], "tavrin-mcp-probe");
}

// The pipe to a child, firing `full` the first time a write finds it unable to take anything at once.
class PipeFullWatch final : public mcp::ByteWriter {
 public:
  PipeFullWatch(std::unique_ptr<mcp::ByteWriter> inner, CancellationSignal full)
      : inner_(std::move(inner)), full_(std::move(full)) {}
  Task<Result<std::size_t>> write_some(std::span<const char> bytes) override {
    Result<std::size_t> at_once = inner_->write_now(bytes);
    if (!at_once || *at_once > 0) co_return at_once;
    full_.fire();
    co_return co_await inner_->write_some(bytes);
  }
  Task<Status> flush() override { return inner_->flush(); }

 private:
  std::unique_ptr<mcp::ByteWriter> inner_;
  CancellationSignal full_;
};

TEST(ClientSession, AServerFloodingRequestsWithoutReadingItsInputCannotHoldTheClose) {
  ::signal(SIGPIPE, SIG_IGN);  // the child is killed while answers may still be on their way
  platform::ProcessOptions options{
      .program = "/bin/sh",
      .args = {"-c", R"(while :; do printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"ping"}'; done)"}};
  options.stdin_mode = options.stdout_mode = platform::Stdio::pipe;
  auto child = platform::spawn_process(options);
  ASSERT_TRUE(child) << child.error().what();
  struct Outcome {
    Status closed;
    bool open = true;
    bool request_failed = false;
  };
  Outcome outcome = run_current_thread([&]() -> Task<Outcome> {
    const Executor executor = co_await boost::asio::this_coro::executor;
    CancellationSignal full;
    auto transport = std::make_unique<LineTransport>(
        std::make_unique<LimitedReader>(pipe_reader(executor, std::move(child->stdout_pipe()))),
        std::make_unique<PipeFullWatch>(pipe_writer(executor, std::move(child->stdin_pipe())), full));
    auto session = ClientSession::start(std::move(transport), PeerInfo{}, probe_client_identity(), 0,
                                        CancellationSignal(), executor);
    // The answers to its pings have filled the pipe the child never reads.
    co_await full.wait();
    // A request of the program now waits behind the stuck answer.
    auto [sender, receiver] = make_one_shot<bool>();
    Task<void> asking = [](std::shared_ptr<ClientSession> s, OneShotSender<bool> done) -> Task<void> {
      auto answer = co_await s->request("tools/list", json::object());
      (void)done.send(!answer.has_value());
    }(session, std::move(sender));
    spawn(executor, std::move(asking), "flooded request");
    Outcome seen;
    seen.closed = co_await session->close_within(std::chrono::seconds(30));
    seen.open = session->open();
    // Whatever the close did, the killed child breaks the pipe, so nothing is left waiting here.
    (void)child->kill_group();
    seen.request_failed = (co_await receiver.receive()).value_or(false);
    co_return seen;
  }());
  (void)child->wait();
  EXPECT_TRUE(outcome.closed) << outcome.closed.error().what();
  EXPECT_FALSE(outcome.open);
  EXPECT_TRUE(outcome.request_failed);
}

// A server whose `tools/list` pages are given by `page(cursor)`.
std::string listing(std::function<json(const json& cursor)> page, std::size_t* count = nullptr) {
  Connection connection;
  connection.script->responder = [page](const json& m) -> std::vector<json> {
    if (m.value("method", "") == "server/discover") return {rpc_error(m, -32601)};
    if (m.value("method", "") == "initialize") return {result(m, initialize_result("2025-11-25"))};
    if (m.value("method", "") == "tools/list") {
      const json cursor = m.contains("params") ? m["params"].value("cursor", json()) : json();
      json body = page(cursor);
      if (body.contains("error_code")) return {rpc_error(m, body["error_code"].get<int>())};
      if (body.contains("wrong_id")) return {result_message("elsewhere", json{{"tools", json::array()}})};
      return {result(m, std::move(body))};
    }
    return {};
  };
  return run_current_thread([&]() -> Task<std::string> {
    auto session = co_await connect_with_discovery(probe_client_identity(), connection.transport(), connection.slot,
                                                   CancellationSignal(), co_await boost::asio::this_coro::executor);
    if (!session) co_return "connect: " + session.error().what();
    std::vector<ProbeToolSummary> tools;
    std::set<std::string> names;
    std::set<std::string> cursors;
    auto listed = co_await list_all_tools(**session, tools, names, cursors, *connection.state);
    co_await (*session)->close(std::chrono::seconds(5));
    if (count) *count = tools.size();
    co_return listed ? std::string("ok") : listed.error().what();
  }());
}

json tools_named(std::size_t from, std::size_t n) {
  json tools = json::array();
  for (std::size_t i = from; i < from + n; ++i) tools.push_back({{"name", "t" + std::to_string(i)}});
  return tools;
}

TEST(ListAllTools, FollowsCursorsWithinThePageAndToolLimits) {
  struct Case {
    const char* name;
    std::function<json(const json&)> page;
    std::string outcome;
    std::size_t tools;
  };
  auto numbered = [](const json& cursor) { return cursor.is_null() ? 0 : std::stoi(cursor.get<std::string>()); };
  const Case cases[] = {
      {"32 pages, the last without a cursor",
       [=](const json& c) {
         const int n = numbered(c);
         json page = {{"tools", tools_named(n, 1)}};
         if (n < 31) page["nextCursor"] = std::to_string(n + 1);
         return page;
       },
       "ok", 32},
      {"a 32nd page with a new cursor",
       [=](const json& c) {
         const int n = numbered(c);
         return json{{"tools", tools_named(n, 1)}, {"nextCursor", std::to_string(n + 1)}};
       },
       "tools/list exceeded the 32-page probe limit", 32},
      {"a page repeats its own cursor",
       [=](const json& c) { return json{{"tools", tools_named(numbered(c), 1)}, {"nextCursor", "1"}}; },
       "tools/list returned a repeated pagination cursor", 2},
      {"an empty cursor counts", [](const json&) { return json{{"tools", json::array()}, {"nextCursor", ""}}; },
       "tools/list returned a repeated pagination cursor", 0},
      {"4096 tools", [=](const json& c) {
         json page = {{"tools", tools_named(numbered(c) * 2048, 2048)}};
         if (c.is_null()) page["nextCursor"] = "1";
         return page;
       }, "ok", 4096},
      {"4097 tools", [=](const json& c) {
         json page = {{"tools", tools_named(numbered(c) * 2048, c.is_null() ? 2048 : 2049)}};
         if (c.is_null()) page["nextCursor"] = "1";
         return page;
       }, "tools/list exceeded the 4096-tool probe limit", 2048},
      {"names that differ by a blank",
       [](const json&) { return json{{"tools", {{{"name", "a"}}, {{"name", "a "}}}}}; }, "ok", 2},
      {"a blank name", [](const json&) { return json{{"tools", {{{"name", "a"}}, {{"name", "  "}}}}}; },
       "tools/list returned an empty or duplicate tool name", 0},
      {"a name on two pages",
       [](const json& c) {
         json page = {{"tools", {{{"name", "a"}}}}};
         if (c.is_null()) page["nextCursor"] = "x";
         return page;
       },
       "tools/list returned an empty or duplicate tool name", 1},
      {"a cursor that is no text", [](const json&) { return json{{"tools", {{{"name", "a"}}}}, {"nextCursor", 5}}; },
       "tools/list request failed: MCP response result did not match the requested method", 0},
      {"refused", [](const json&) { return json{{"error_code", -32603}}; }, "tools/list rejected with JSON-RPC error -32603", 0},
      {"answered under another id", [](const json&) { return json{{"wrong_id", true}}; },
       "tools/list request failed: MCP response ID did not match the pending request", 0},
  };
  for (const auto& c : cases) {
    std::size_t count = 0;
    EXPECT_EQ(listing(c.page, &count), c.outcome) << c.name;
    EXPECT_EQ(count, c.tools) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::mcp::client
