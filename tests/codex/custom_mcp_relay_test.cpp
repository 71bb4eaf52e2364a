#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/custom_mcp_http_client.hpp"
#include "codex/custom_mcp_relay.hpp"
#include "core/channels.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "mcp/stdio.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

using nlohmann::json;

// One side of the relay: messages queued by the test come out of receive(); what the relay sends is kept.
class FakeSide final : public mcp::McpTransport {
 public:
  Task<std::optional<mcp::McpMessage>> receive() override {
    auto next = co_await incoming.pop();
    if (!next) co_return std::nullopt;
    co_return mcp::McpMessage{.body = std::move(*next), .admission = nullptr};
  }
  Task<Status> send(json message) override {
    if (stall_sends) {
      co_await stalled.pop();  // released only by close(): a reader that stopped reading
      co_return fail("stalled");
    }
    if (!refused_method.empty() && message.value("method", "") == refused_method) co_return fail("connection refused");
    sent.push_back(std::move(message));
    // Downstream input ends once the expected writes are in, as when the agent runtime hangs up.
    if (sent.size() == end_after_sent) incoming.close();
    co_return Status{};
  }
  Task<void> close() override {
    closed = true;
    incoming.close(true);
    stalled.close(true);  // the stalled writes end with the transport
    co_return;
  }
  AsyncQueue<json> incoming;
  AsyncQueue<int> stalled;
  std::vector<json> sent;
  std::string refused_method;
  std::size_t end_after_sent = 0;
  bool stall_sends = false;
  bool closed = false;
};

const RelayTimings kQuick{.http_timeout = std::chrono::seconds(5), .drain = std::chrono::milliseconds(20),
                          .close = std::chrono::milliseconds(20)};

TEST(RelayMessages, PassesBothWaysAndAnswersFailedRequestsItself) {
  auto down = std::make_shared<FakeSide>();
  auto up = std::make_shared<FakeSide>();
  up->refused_method = "tools/call";
  down->end_after_sent = 2;  // the answer and the relay's own error response
  const json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  const json answer = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"tools", json::array()}}}};
  down->incoming.push(request);
  down->incoming.push({{"jsonrpc", "2.0"}, {"method", "tools/call"}});  // a failed notification: no answer
  down->incoming.push({{"jsonrpc", "2.0"}, {"id", "seven"}, {"method", "tools/call"}});
  up->incoming.push(answer);

  Status ended = run_current_thread(relay_messages(down, up, kQuick));
  EXPECT_TRUE(ended) << ended.error().what();
  ASSERT_EQ(up->sent.size(), 1u);
  EXPECT_EQ(up->sent[0], request);
  ASSERT_EQ(down->sent.size(), 2u);
  EXPECT_EQ(down->sent[0], answer);
  EXPECT_EQ(down->sent[1].dump(),
            R"({"error":{"code":-32603,"message":"MCP upstream request failed"},"id":"seven","jsonrpc":"2.0"})");
  EXPECT_TRUE(up->closed);
  EXPECT_TRUE(down->closed);
}

TEST(RelayMessages, UpstreamEndWithStalledOutputTimesOut) {
  auto down = std::make_shared<FakeSide>();
  auto up = std::make_shared<FakeSide>();
  down->stall_sends = true;
  up->incoming.push({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}});
  up->incoming.close();
  Status ended = run_current_thread(relay_messages(down, up, kQuick));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().what(), "MCP downstream send timed out");

  auto quiet_down = std::make_shared<FakeSide>();
  auto quiet_up = std::make_shared<FakeSide>();
  quiet_up->incoming.close();
  EXPECT_TRUE(run_current_thread(relay_messages(quiet_down, quiet_up, kQuick)));
}

// The agent runtime hangs up while a request is still on its way upstream: the relay ends well.
TEST(RelayMessages, InputEndWhileARequestHangsUpstreamIsSuccess) {
  auto down = std::make_shared<FakeSide>();
  auto up = std::make_shared<FakeSide>();
  up->stall_sends = true;
  down->incoming.push({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}});
  down->incoming.close();
  Status ended = run_current_thread(relay_messages(down, up, kQuick));
  EXPECT_TRUE(ended) << ended.error().what();
  EXPECT_TRUE(up->closed);
  EXPECT_TRUE(down->sent.empty()) << "the abandoned request gets no answer";
}

// The agent runtime stops reading while the server still talks and then goes away: the drain and both
// closes are bounded, so the relay ends with the time-out instead of waiting on the full pipe.
TEST(RelayMessages, AFullOutputPipeDoesNotHoldTheEnd) {
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  Runtime runtime;
  runtime.start(2);
  auto down = std::make_shared<mcp::StdioTransport>(mcp::open_descriptor_reader(runtime.executor(), input[0]),
                                                    mcp::open_descriptor_writer(runtime.executor(), output[1]));
  auto up = std::make_shared<FakeSide>();
  // Larger than the pipe holds, so the write stays pending.
  up->incoming.push({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"data", std::string(1 << 20, 'x')}}}});
  up->incoming.close();
  auto ended = boost::asio::co_spawn(runtime.executor(), relay_messages(down, up, kQuick), boost::asio::use_future);
  ASSERT_EQ(ended.wait_for(test::kEventuallyLimit), std::future_status::ready) << "the relay did not end";
  Status outcome = ended.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().what(), "MCP downstream send timed out");
  EXPECT_TRUE(up->closed);
  down.reset();
  runtime.stop();
  for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
}

TEST(RunStdioLaunch, ChildGetsServerEnvironmentWithoutRoutingCredentials) {
  test::ScopedEnv router("TAVRIN_ROUTER_KEY", "router-secret");
  test::ScopedEnv profile("TAVRIN_PROFILE_KEY", "user-1");
  RelayStdioLaunch launch{.name = "s",
                          .program = "/bin/sh",
                          .args = {"-c", R"sh(test -z "$TAVRIN_ROUTER_KEY$TAVRIN_HELPER_KEY" && test "$TAVRIN_PROFILE_KEY" = user-1 && test "$A" = 1 && test "$(pwd)" = /)sh"},
                          .env = {{"A", "1"}, {"TAVRIN_HELPER_KEY", "x"}},
                          .cwd = "/"};
  Status ran = run_current_thread(run_stdio_launch(launch, test::built_program("Tavrin"), kQuick));
  EXPECT_TRUE(ran) << ran.error().what();

  launch.args = {"-c", "exit 3"};
  Status failed = run_current_thread(run_stdio_launch(launch, test::built_program("Tavrin"), kQuick));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "MCP server exited unsuccessfully");

  launch.program = "/nonexistent/server";
  Status missing = run_current_thread(run_stdio_launch(launch, test::built_program("Tavrin"), kQuick));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "Cannot launch MCP server");
}

// A relative program is the file below the relay's folder, not below the server's working folder.
TEST(RunStdioLaunch, ARelativeProgramIsFoundFromTheRelaysFolder) {
  test::TempDir temp("tavrin-relay-relative");
  const auto tool = temp.path() / "tool";
  std::filesystem::create_directories(tool);
  std::ofstream(tool / "server") << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(tool / "server", std::filesystem::perms::owner_all);
  const auto relative = std::filesystem::relative(tool / "server", std::filesystem::current_path());
  ASSERT_FALSE(relative.empty());
  // Deep enough that climbing the relative path's ".." from it never reaches the root.
  auto deep = tool;
  for (const auto& part : relative) {
    if (part == "..") deep /= "d";
  }
  deep /= "d";
  std::filesystem::create_directories(deep);
  RelayStdioLaunch launch{.name = "s", .program = relative.string(), .args = {}, .env = {}, .cwd = deep.string()};
  Status ran = run_current_thread(run_stdio_launch(launch, test::built_program("Tavrin"), kQuick));
  EXPECT_TRUE(ran) << ran.error().what();
}

TEST(BuildCustomMcpHttpClient, ChecksHeadersFirstAndKeepsLoopbackAwayFromTheProxy) {
  test::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  auto header_first = build_custom_mcp_http_client("ftp://x", {{"Accept", "x"}}, std::chrono::seconds(1), nullptr);
  ASSERT_FALSE(header_first);
  EXPECT_EQ(header_first.error().what(), "Header accept is owned by the MCP transport");
  auto bad_url = build_custom_mcp_http_client("http://example.com/mcp", {}, std::chrono::seconds(1), nullptr);
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().what(), "URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address");
  // A remote server is reached the way the user's other outside traffic is; plain http to this
  // machine never through a proxy.
  for (const auto& [url, proxy] : {std::pair{"https://mcp.example/mcp", ProxyMode::system},
                                   std::pair{"http://127.0.0.1:8/mcp", ProxyMode::none}}) {
    auto client = build_custom_mcp_http_client(url, {{"X-Key", "v"}}, std::chrono::seconds(1), nullptr);
    ASSERT_TRUE(client) << url;
    EXPECT_EQ(client->client.config().proxy, proxy) << url;
    EXPECT_FALSE(client->client.config().follow_redirects) << url;
    EXPECT_EQ(client->headers, (std::map<std::string, std::string>{{"x-key", "v"}}));
  }
}

// No connection is kept for the next request: one the server has dropped meanwhile would fail it.
TEST(BuildCustomMcpHttpClient, EveryRequestComesOnAConnectionOfItsOwn) {
  test::FakeHttpServer server;
  server.on("POST", "/mcp", test::FakeReply{.status = 200, .body = "{}"});
  auto client = build_custom_mcp_http_client(server.url("/mcp"), {}, std::chrono::seconds(10), nullptr);
  ASSERT_TRUE(client) << client.error().what();
  auto both = [&]() -> Task<Status> {
    for (int i = 0; i < 2; ++i) {
      auto answered = co_await client->client.send(HttpClientRequest("POST", client->url));
      if (!answered) co_return std::unexpected(std::move(answered).error());
    }
    co_return Status{};
  };
  Status sent = run_current_thread(both());
  ASSERT_TRUE(sent) << sent.error().what();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].peer_port, requests[1].peer_port);
}

}  // namespace
}  // namespace tavrin::codex
