// The settings page's connection test in the running program, asked for with tavrin-bridge: the reference
// MCP server over standard streams (its process tree gone afterwards) and over streamable HTTP on
// 127.0.0.1, and a server of the MCP SDK's newest release line, which takes the discovery handshake over both.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "platform/process.hpp"
#include "support/loopback_port.hpp"
#include "support/mcp_sdk.hpp"
#include "support/run_program.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kProbeEverythingVersion = "2026.8.31";  // as scripts/setup pins it
constexpr const char* kProbeServerVersion = "2.6.0";          // as scripts/setup pins it

std::string process_command_line(pid_t pid) {
  std::string text = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline").value_or("");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// A server started beside the test takes a moment to listen; the bound only stops a broken run from hanging.
void wait_until_listening(std::uint16_t port) {
  for (int i = 0; i < 400; ++i) {
    const int fd = test::connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    ::usleep(25'000);
  }
}

class CustomMcpProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto sdk = test::find_mcp_sdk();
    if (!sdk) GTEST_SKIP() << sdk.error();
    node_ = sdk->node;
    sdk_ = sdk->root;
    const fs::path deps = sdk->source / ".deps";
    everything_ = deps / (std::string("mcp-everything-") + kProbeEverythingVersion) / "node_modules" / "@modelcontextprotocol" /
                  "server-everything" / "dist" / "index.js";
    sdk2_ = deps / (std::string("mcp-server-") + kProbeServerVersion);
    if (!fs::exists(everything_) || !fs::exists(sdk2_)) {
      GTEST_SKIP() << "the MCP server SDK or the reference server is not installed; run scripts/setup";
    }
    char pattern[] = "/tmp/tavrin-probe-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* dir : {"home", "data/Tavrin", "config", "cache", "run"}) fs::create_directories(root_ / dir);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    auto env = desktop_environment(root_, std::nullopt);
    env.erase("TAVRIN_TIMINGS");
    if (!timings().empty()) env["TAVRIN_TIMINGS"] = timings();
    auto child = start_desktop_program(root_, env, root_ / "desktop.err");
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  }

  void TearDown() override {
    if (http_server_) (void)http_server_->kill_group();
    if (desktop_) {
      (void)bridge_answer(root_, {"--ui", "tray-menu", "quit"});
      if (!desktop_->wait_for(std::chrono::seconds(60))) (void)desktop_->kill(SIGKILL);
      desktop_.reset();
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // The desktop's TAVRIN_TIMINGS, none by default.
  virtual std::string timings() const { return ""; }

  json probe(const json& server) { return bridge_answer(root_, {"test_custom_mcp_server", json{{"server", server}}.dump()}); }

  // The fake server of tests/fakes in `mode`, with descendants that leave its group and `marker` in
  // their environment; the probe's answer, once nothing with the marker runs any more.
  json probe_escaping_server(const std::string& mode, const test::ProcessMarker& marker) {
    const fs::path script = fs::path(std::getenv("TAVRIN_SOURCE_DIR")) / "tests" / "fakes" / "fake_mcp_server.mjs";
    const json env = json::array({{{"key", "FAKE_MCP_MODE"}, {"value", mode}},
                                  {{"key", "FAKE_MCP_ESCAPE"}, {"value", "1"}},
                                  {{"key", test::ProcessMarker::kName}, {"value", marker.value()}}});
    const json answer = probe({{"name", "fake"}, {"transport", "stdio"}, {"command", node_->string()},
                               {"args", {script.string()}}, {"env", env}});
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    EXPECT_EQ(marker.running(), std::vector<pid_t>()) << mode << ": the server's tree outlived the probe";
    return answer.value("result", json());
  }

  std::optional<fs::path> node_;
  fs::path sdk_, everything_, sdk2_, root_;
  std::optional<platform::ChildProcess> desktop_;
  std::optional<platform::ChildProcess> http_server_;
};

std::vector<std::string> probe_tool_names(const json& result) {
  std::vector<std::string> names;
  for (const auto& tool : result["tools"]) names.push_back(tool["name"].get<std::string>());
  return names;
}

TEST_F(CustomMcpProbe, TheReferenceServerConnectsOverStdioAndHttpWithAllItsTools) {
  const test::ProgramRun listed = test::run_program(
      *node_, {(fs::path(std::getenv("TAVRIN_SOURCE_DIR")) / "tests" / "e2e" / "mcp_tools_list.mjs").string()},
      {{"MCP_SDK_ROOT", sdk_.string()}, {"SERVER_SCRIPT", everything_.string()}});
  ASSERT_EQ(listed.status, 0u) << listed.err;
  const auto expected = json::parse(listed.out).get<std::vector<std::string>>();
  ASSERT_FALSE(expected.empty());

  const json stdio = probe({{"name", "everything"}, {"transport", "stdio"}, {"command", "node"},
                            {"args", {everything_.string(), "stdio"}}});
  ASSERT_EQ(stdio.value("ok", false), true) << stdio.dump();
  const json& result = stdio["result"];
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["protocol_version"], "2025-11-25");
  EXPECT_EQ(result["tools_complete"], true);
  EXPECT_EQ(probe_tool_names(result), expected);
  EXPECT_EQ(result["error"], nullptr);
  // The server's tree is gone: nothing below the desktop runs the reference server any more.
  for (pid_t pid : platform::live_descendants(desktop_->pid())) {
    EXPECT_EQ(process_command_line(pid).find(everything_.string()), std::string::npos) << process_command_line(pid);
  }

  const std::uint16_t port = test::free_loopback_port();
  platform::ProcessOptions options{.program = *node_, .args = {everything_.string(), "streamableHttp"}};
  options.env.emplace(std::map<std::string, std::string>{{"PORT", std::to_string(port)}, {"PATH", std::getenv("PATH")}});
  options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::Stdio::null;
  auto server = platform::spawn_process(options);
  ASSERT_TRUE(server) << server.error().what();
  http_server_.emplace(std::move(*server));
  wait_until_listening(port);
  const json http = probe({{"name", "everything-http"}, {"transport", "http"},
                           {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}, {"bearer_token_env", "TOKEN"}});
  ASSERT_EQ(http.value("ok", false), true) << http.dump();
  EXPECT_EQ(http["result"]["ok"], true) << http["result"].dump();
  EXPECT_EQ(http["result"]["protocol_version"], "2025-11-25");
  EXPECT_EQ(http["result"]["tools_complete"], true);
  EXPECT_EQ(probe_tool_names(http["result"]), expected);
  EXPECT_EQ(http["result"]["warnings"],
            json::array({"${TOKEN} is not set in Tavrin's SQLite secret store; this server will be started without it"}));
}

TEST_F(CustomMcpProbe, DescendantsThatLeftTheServersGroupEndWithTheAnsweredProbe) {
  const test::ProcessMarker answered;
  EXPECT_EQ(probe_escaping_server("legacy", answered)["ok"], true);
  const test::ProcessMarker exited;
  EXPECT_EQ(probe_escaping_server("exit", exited)["error"], "MCP connection closed before startup completed");
}

class CustomMcpProbeShortSession : public CustomMcpProbe {
 protected:
  std::string timings() const override { return R"({"mcp_probe_stdio_session_ms":500})"; }
};

TEST_F(CustomMcpProbeShortSession, DescendantsThatLeftTheServersGroupEndWithTheTimedOutProbe) {
  const test::ProcessMarker marker;
  EXPECT_EQ(probe_escaping_server("silent", marker)["error"], "MCP connection timed out");
}

TEST_F(CustomMcpProbe, AServerOfTheNewestProtocolTakesTheDiscoveryHandshakeOverStdioAndHttp) {
  const fs::path scripts = fs::path(std::getenv("TAVRIN_SOURCE_DIR")) / "tests" / "e2e";
  const json expected = json::parse(
      R"({"ok":true,"protocol_version":"2026-07-28","tools_complete":true,"tools":[{"name":"first","description":)"
      R"("The first tool"},{"name":"second","description":"The second tool"}],"warnings":[],"error":null})");
  const json stdio = probe({{"name", "sdk2"}, {"transport", "stdio"}, {"command", node_->string()},
                            {"args", {(scripts / "sdk2_stdio_server.mjs").string()}},
                            {"env", {{{"key", "MCP_SERVER_ROOT"}, {"value", sdk2_.string()}}}}});
  ASSERT_EQ(stdio.value("ok", false), true) << stdio.dump();
  EXPECT_EQ(stdio["result"], expected);

  const std::uint16_t port = test::free_loopback_port();
  platform::ProcessOptions options{.program = *node_, .args = {(scripts / "sdk2_http_server.mjs").string()}};
  options.env.emplace(std::map<std::string, std::string>{
      {"PORT", std::to_string(port)}, {"MCP_SERVER_ROOT", sdk2_.string()}, {"PATH", std::getenv("PATH")}});
  options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::Stdio::null;
  auto server = platform::spawn_process(options);
  ASSERT_TRUE(server) << server.error().what();
  http_server_.emplace(std::move(*server));
  wait_until_listening(port);
  const json http = probe({{"name", "sdk2-http"}, {"transport", "http"},
                           {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}});
  ASSERT_EQ(http.value("ok", false), true) << http.dump();
  EXPECT_EQ(http["result"], expected);
}

}  // namespace
}  // namespace tavrin::e2e
