// The relay as the agent runtime meets it: the built program in its custom-mcp mode, started by the
// official MCP SDK's stdio client, in front of the reference MCP servers over stdio (with placeholders in
// their environment and arguments) and over streamable HTTP on 127.0.0.1, until that server stops.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/custom_mcp_rules.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/app/secret_store.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "fakes/fake_http_server.hpp"
#include "platform/account_context.hpp"
#include "platform/process.hpp"
#include "support/account_database.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/mcp_sdk.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

constexpr const char* kEverythingVersion = "2026.8.31";  // as scripts/setup pins it
constexpr const char* kFilesystemVersion = "2026.8.31";  // as scripts/setup pins it

TEST(CustomMcpRelayEndToEnd, SdkClientReachesTheReferenceServersOverStdioAndHttp) {
  const auto sdk = test::find_mcp_sdk();
  if (!sdk) TAVRIN_PEER_MISSING(sdk.error());
  const std::filesystem::path& node = sdk->node;
  const std::filesystem::path deps = sdk->source / ".deps";
  const auto server_script = [&](const std::string& folder, const std::string& package) {
    return deps / folder / "node_modules" / "@modelcontextprotocol" / package / "dist" / "index.js";
  };
  const std::filesystem::path everything =
      server_script(std::string("mcp-everything-") + kEverythingVersion, "server-everything");
  const std::filesystem::path filesystem =
      server_script(std::string("mcp-filesystem-") + kFilesystemVersion, "server-filesystem");
  TAVRIN_NEED_PEER(std::filesystem::exists(everything), everything.string(),
                   test::setup_step::npm(std::string("@modelcontextprotocol/server-everything@") + kEverythingVersion));
  TAVRIN_NEED_PEER(std::filesystem::exists(filesystem), filesystem.string(),
                   test::setup_step::npm(std::string("@modelcontextprotocol/server-filesystem@") + kFilesystemVersion));

  test::TempDir temp("tavrin-relay-e2e");
  // The relays share this home: its folder is what ${userHome} names, and the database's key lives below it.
  test::ScopedEnv home("HOME", (temp.path() / "home").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (temp.path() / "home" / ".config").string());
  test::ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
  const std::filesystem::path shared = temp.path() / "home" / "shared";
  std::filesystem::create_directories(shared);
  std::ofstream(shared / "note.txt") << "kept in the shared folder";
  (void)random_bytes(1);
  ASSERT_TRUE(database::engine::initialize_engine());
  (void)platform::set_account_context("relay-e2e-user");
  auto account = platform::current_account_id();
  ASSERT_TRUE(account) << account.error().what();

  const std::uint16_t port = test::free_loopback_port();
  platform::ProcessOptions http_server{.program = node, .args = {everything.string(), "streamableHttp"}};
  http_server.env.emplace(std::map<std::string, std::string>{{"PORT", std::to_string(port)},
                                                             {"PATH", std::getenv("PATH")}});
  http_server.stdin_mode = http_server.stdout_mode = http_server.stderr_mode = platform::Stdio::null;
  auto server = platform::spawn_process(http_server);
  ASSERT_TRUE(server) << server.error().what();

  {
    auto opened = test::open_account_database();
    ASSERT_TRUE(opened) << opened.error().what();
    const database::app::AppSecretStore store(std::move(*opened));
    const std::vector<CustomMcpServer> servers{
        CustomMcpServer{.name = "everything",
                        .command = node.string(),
                        .args = {everything.string(), "stdio"},
                        .env = {{"REGION_SEEN", "${env:REGION}"}, {"TAVRIN_ROUTER_KEY", "set-by-server"}}},
        CustomMcpServer{.name = "files", .command = node.string(), .args = {filesystem.string(), "${userHome}${/}shared"}},
        CustomMcpServer{.name = "everything-http",
                        .transport = CustomMcpTransport::Http,
                        .url = "http://127.0.0.1:${env:PORT}/mcp"},
    };
    ASSERT_TRUE(run_current_thread(save_custom_mcp_servers(store, servers)));
    ASSERT_TRUE(run_current_thread(store.set_secret("channels.env", "REGION=west\nPORT=" + std::to_string(port) + "\n")));
  }

  // The HTTP server takes a moment to listen.
  test::wait_for_loopback_listener(port);

  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    std::string server;
    Env checks;
  };
  const Case cases[] = {
      {"everything", {{"CHECK_ENV", "1"}, {"PROGRESS", "1"}}},
      {"files", {{"FILES_DIR", shared.string()}, {"FILES_NAME", "note.txt"}, {"FILES_TEXT", "kept in the shared folder"}}},
      {"everything-http", {{"PROGRESS", "1"}}},
      // Last: it stops the HTTP server.
      {"everything-http", {{"STOP_PEER", std::to_string(server->pid())}}},
  };
  for (const Case& c : cases) {
    Env env{{"SERVER_NAME", c.server},
            {"TAVRIN_PROFILE_KEY", *account},
            {"TAVRIN_ROUTER_KEY", "router-secret"},
            {"TAVRIN_HELPER_KEY", "helper-secret"},
            {"TAVRIN_ROUTER_CA", "router-ca"},
            {"TAVRIN_EVAL_ROUTER_KEY", "eval-secret"}};
    env.insert(c.checks.begin(), c.checks.end());
    const test::ProgramRun run = sdk->drive("tests/codex/custom_mcp_relay_client.mjs", env);
    ASSERT_EQ(run.status, 0u) << c.server << ": " << run.err << run.out;
    const auto summary = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(summary.is_object()) << run.out;
    if (!c.checks.contains("FILES_DIR")) {
      EXPECT_EQ(summary.value("echoes", 0), 16) << c.server;
    }
  }
  (void)server->kill_group();
  (void)server->wait();
}

// A private home whose account database holds `servers` (and no channels.env), for relays of the built
// program.
class RelayHome {
 public:
  explicit RelayHome(const std::vector<CustomMcpServer>& servers)
      : home_("HOME", (temp_.path() / "home").string()),
        config_("XDG_CONFIG_HOME", (temp_.path() / "home" / ".config").string()),
        data_("XDG_DATA_HOME", (temp_.path() / "data").string()) {
    (void)random_bytes(1);
    EXPECT_TRUE(database::engine::initialize_engine());
    (void)platform::set_account_context("relay-codes-user");
    auto id = platform::current_account_id();
    EXPECT_TRUE(id) << id.error().what();
    account_ = id.value_or("");
    auto opened = test::open_account_database();
    EXPECT_TRUE(opened) << opened.error().what();
    const database::app::AppSecretStore store(std::move(*opened));
    EXPECT_TRUE(run_current_thread(save_custom_mcp_servers(store, servers)));
  }
  const std::string& account() const { return account_; }

 private:
  test::TempDir temp_{"tavrin-relay"};
  test::ScopedEnv home_, config_, data_;
  std::string account_;
};

CustomMcpServer shell_server(const std::string& name, const std::string& script, bool enabled = true) {
  return CustomMcpServer{.name = name, .command = "/bin/sh", .args = {"-c", script}, .enabled = enabled};
}

// The mode's exit codes as the agent runtime sees them: only a stdio child that ends well ends the relay
// well; every other outcome is the one fixed sentence and exit code 1.
TEST(CustomMcpRelayEndToEnd, ExitCodesFollowTheChosenServer) {
  std::vector<CustomMcpServer> servers{shell_server("ends-well", "cat >/dev/null; exit 0"),
                                       shell_server("ends-badly", "exit 3"), shell_server("off", "exit 0", false),
                                       shell_server("tavrin", "exit 0"), shell_server("needs-value", "exit 0"),
                                       CustomMcpServer{.name = "no-program", .command = "/nonexistent/server"}};
  servers[4].cwd = "${env:NOPE}";
  const RelayHome home(servers);
  const std::string failed = "Custom MCP connection failed. Check the saved server configuration.\n";
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"ends-well", 0},  {"ends-badly", 1}, {"off", 1},        {"tavrin", 1},
      {"needs-value", 1}, {"no-program", 1}, {"Ends-well", 1}, {" ends-well", 1}, {"never-saved", 1},
  };
  for (const auto& [name, status] : cases) {
    const test::ProgramRun run = test::run_program(test::built_program("Tavrin"), {"custom-mcp", name},
                                                   {{"TAVRIN_PROFILE_KEY", home.account()}}, "input the child reads to its end");
    EXPECT_EQ(run.status, status) << "'" << name << "': " << run.err;
    EXPECT_EQ(run.err, status == 0 ? "" : failed) << "'" << name << "'";
    EXPECT_EQ(run.out, "") << "'" << name << "'";
  }
}

// The agent runtime hangs up while its request still waits on the server: the relay ends well,
// without waiting for the server's answer.
TEST(CustomMcpRelayEndToEnd, ClosedInputEndsAnHttpRelayWhileARequestIsPending) {
  const std::uint16_t port = test::free_loopback_port();
  // The home first: its variables are set before the server's thread runs.
  const RelayHome home({CustomMcpServer{.name = "remote",
                                        .transport = CustomMcpTransport::Http,
                                        .url = "http://127.0.0.1:" + std::to_string(port) + "/mcp"}});
  test::FakeHttpServer remote({.port = port});
  remote.on("POST", "/mcp", test::FakeReply{.status = 200, .delay = std::chrono::minutes(10)});
  platform::ProcessOptions relay{.program = test::built_program("Tavrin"), .args = {"custom-mcp", "remote"}};
  std::map<std::string, std::string> env = test::process_environment();
  env["TAVRIN_PROFILE_KEY"] = home.account();
  relay.env = std::move(env);
  relay.stdin_mode = relay.stdout_mode = platform::Stdio::pipe;
  relay.stderr_mode = platform::Stdio::null;
  auto running = platform::spawn_process(relay);
  ASSERT_TRUE(running) << running.error().what();
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"agent","version":"1"}}})" "\n";
  ASSERT_EQ(::write(running->stdin_pipe().get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(remote.wait_for_requests(1)) << "the request went upstream";
  running->stdin_pipe().reset();
  // Bounded only so that a relay that never ends fails the case instead of hanging the test.
  auto status = running->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(test::kEventuallyLimit));
  if (!status) {
    ADD_FAILURE() << "the relay did not end";
    (void)running->kill(SIGKILL);
    status = running->wait();
  }
  EXPECT_EQ(*status, 0u);
}

// An http server's own messages reach the agent runtime outside any answer, through the standing GET
// stream the relay opens once the session is set up; a session the server forgot ends the relay after the
// request that met it is refused "MCP session expired".
TEST(CustomMcpRelayEndToEnd, StandingStreamReachesTheAgentAndAForgottenSessionEnds) {
  const auto sdk = test::find_mcp_sdk();
  if (!sdk) TAVRIN_PEER_MISSING(sdk.error());
  const std::uint16_t port = test::free_loopback_port();
  const RelayHome home({CustomMcpServer{.name = "remote",
                                        .transport = CustomMcpTransport::Http,
                                        .url = "http://127.0.0.1:" + std::to_string(port) + "/mcp"}});
  platform::ProcessOptions fake{.program = sdk->node,
                                .args = {(sdk->source / "tests/fakes/fake_streamable_mcp_server.mjs").string()}};
  fake.env.emplace(std::map<std::string, std::string>{{"FAKE_MCP_PORT", std::to_string(port)}});
  fake.stdin_mode = fake.stdout_mode = platform::Stdio::null;
  fake.stderr_mode = platform::Stdio::inherit;
  auto server = platform::spawn_process(fake);
  ASSERT_TRUE(server) << server.error().what();
  test::wait_for_loopback_listener(port);

  const test::ProgramRun run = sdk->drive("tests/codex/custom_mcp_session_client.mjs",
                                          {{"SERVER_NAME", "remote"}, {"TAVRIN_PROFILE_KEY", home.account()}});
  EXPECT_EQ(run.status, 0u) << run.err << run.out;
  (void)server->kill_group();
  (void)server->wait();
}

// A stdio server whose descendants leave its group (a child in a session of its own, an orphan in its
// group, an orphan in a new session) leaves none of them behind, however the relay ends: the server
// exits, the agent runtime closes the input of a server that writes without reading, the relay is told
// to stop or killed outright.
TEST(CustomMcpRelayEndToEnd, NoDescendantOfTheServerOutlivesTheRelay) {
  const std::string escape =
      "orphan='sleep 600 </dev/null >/dev/null 2>&1 &'; sh -c \"$orphan\"; setsid sh -c \"$orphan\"; "
      "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo ready; ";
  const RelayHome home({shell_server("exits", escape + "exit 0"),
                        shell_server("writes", escape + "exec yes '{\"jsonrpc\":\"2.0\",\"method\":\"x\"}'"),
                        shell_server("waits", escape + "exec cat >/dev/null")});
  enum class End { server_exit, input_closed, sigterm, sigkill };
  struct Case {
    const char* server;
    End end;
    std::uint32_t status;
  };
  const Case cases[] = {
      {"exits", End::server_exit, 0},
      {"writes", End::input_closed, 1},
      {"waits", End::sigterm, platform::kSignalledBit | SIGTERM},
      {"waits", End::sigkill, platform::kSignalledBit | SIGKILL},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.server) + " #" + std::to_string(static_cast<int>(c.end));
    test::ProcessMarker marker;
    platform::ProcessOptions relay{.program = test::built_program("Tavrin"), .args = {"custom-mcp", c.server}};
    std::map<std::string, std::string> env = test::process_environment();
    env["TAVRIN_PROFILE_KEY"] = home.account();
    env["TAVRIN_TIMINGS"] = R"({"mcp_relay_eof_drain_ms":50})";
    env[test::ProcessMarker::kName] = marker.value();
    relay.env = std::move(env);
    relay.stdin_mode = relay.stdout_mode = platform::Stdio::pipe;
    relay.stderr_mode = platform::Stdio::null;
    auto running = platform::spawn_process(relay);
    ASSERT_TRUE(running) << running.error().what();
    std::string pending;
    auto ready = test::read_line(running->stdout_pipe().get(), pending);
    ASSERT_TRUE(ready) << name << ": " << ready.error().what();
    ASSERT_EQ(*ready, "ready") << name;
    switch (c.end) {
      case End::server_exit:
        break;
      case End::input_closed:
        running->stdin_pipe().reset();  // the output stays open and unread
        break;
      case End::sigterm:
        ASSERT_TRUE(running->kill(SIGTERM));
        break;
      case End::sigkill:
        ASSERT_TRUE(running->kill(SIGKILL));
        break;
    }
    // Bounded only so that a relay that never ends fails the case instead of hanging the test.
    auto status = running->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(test::kEventuallyLimit));
    if (!status) {
      ADD_FAILURE() << name << ": the relay did not end";
      (void)running->kill(SIGKILL);
      status = running->wait();
    }
    EXPECT_EQ(*status, c.status) << name;
    if (c.end == End::server_exit || c.end == End::input_closed) {
      // The relay ends only once its guard has ended and reaped the whole tree.
      EXPECT_EQ(marker.running(), std::vector<pid_t>()) << name << ": the tree outlived the relay";
    } else {
      // A relay that was signalled leaves the end of the tree to its guard.
      EXPECT_TRUE(test::eventually([&] { return marker.running().empty(); })) << name << ": the tree outlived the relay";
    }
  }
}

}  // namespace
}  // namespace tavrin::codex
