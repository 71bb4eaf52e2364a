// The connection test end to end against loopback fakes: a child-process server (tests/fakes/
// fake_mcp_server.mjs) whose whole tree must be gone afterwards, and a scripted streamable-HTTP server.
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/custom_mcp_probe.hpp"
#include "codex/custom_mcp_service.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "mcp/client/probe.hpp"
#include "mcp/client/server_setup.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp::client {
namespace {

using nlohmann::json;

std::optional<std::string> find_node() {
  if (auto node = test::find_on_path(test::kNode.name)) return node->string();
  return std::nullopt;
}

std::string fake_server_script() { return std::string(std::getenv("TAVRIN_SOURCE_DIR")) + "/tests/fakes/fake_mcp_server.mjs"; }

// Gone, or a zombie waiting for whoever adopted it.
bool process_gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The built program is the guard of every child-process server, as in the desktop.
std::filesystem::path guard_program() { return test::built_program("Tavrin"); }

codex::McpProbeResult probe(codex::CustomMcpServer server, codex::PlaceholderValues values = {},
                            ProbeTimings timings = {}) {
  return run_current_thread(
      probe_custom_mcp_server(codex::probe_server(server, std::move(values)), timings, guard_program()));
}

std::string summary(const codex::McpProbeResult& result) {
  return codex::mcp_probe_result_json(result).dump();
}

// A tested server's tree is written down like the runtime's, so that a start after a crash can end what it
// left; the record goes with the tree.
TEST(ProbeStdio, AChildServersTreeIsRecordedWhileItRuns) {
  test::TempDir temp("tavrin-probe");
  const std::filesystem::path records = temp.path() / "process-trees";
  const std::filesystem::path seen = temp.path() / "seen";
  const codex::CustomMcpServer server{
      .name = "recorded",
      .command = "/bin/sh",
      .args = {"-c", "until grep -qs '^member' \"$0\"/*.tree; do sleep 0.01; done; cat \"$0\"/*.tree > \"$1\"",
               records.string(), seen.string()}};
  const codex::McpProbeResult result =
      run_current_thread(probe_custom_mcp_server(codex::probe_server(server, {}), ProbeTimings{}, guard_program(),
                                                 records));
  EXPECT_FALSE(result.ok);
  std::ifstream file(seen);
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_TRUE(text.starts_with("keeper ")) << text;
  EXPECT_NE(text.find("\nmember "), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_empty(records)) << "the record goes once the tree is gone";
}

TEST(ProbeStdio, ReportsEachWayAChildServerCanGo) {
  const auto node = find_node();
  if (!node) TAVRIN_PEER_MISSING(test::program_missing(test::kNode));
  test::TempDir temp("tavrin-probe");
  struct Case {
    const char* name;
    codex::CustomMcpServer server;
    ProbeTimings timings;
    std::string result;
  };
  auto fake = [&](std::string mode, std::vector<codex::KeyValue> env = {}) {
    env.push_back({"FAKE_MCP_MODE", std::move(mode)});
    env.push_back({"FAKE_MCP_PID_FILE", (temp.path() / "grandchild").string()});
    return codex::CustomMcpServer{.name = "fake", .command = *node, .args = {fake_server_script()}, .env = std::move(env)};
  };
  // Found and executable, but its interpreter is not there: the start itself fails.
  const std::string interpreterless = (temp.path() / "no-interpreter").string();
  std::ofstream(interpreterless) << "#!/nonexistent/interpreter\n";
  std::filesystem::permissions(interpreterless, std::filesystem::perms::owner_all);
  const Case cases[] = {
      {"no command", codex::CustomMcpServer{.name = "x"}, {},
       R"({"ok":false,"protocol_version":null,"tools_complete":false,"tools":[],"warnings":[],"error":"A command is required"})"},
      {"blank command", codex::CustomMcpServer{.name = "x", .command = "   "}, {},
       R"({"ok":false,"protocol_version":null,"tools_complete":false,"tools":[],"warnings":[],"error":"A command is required"})"},
      {"unknown command", codex::CustomMcpServer{.name = "x", .command = "${env:NOPE}-mcp"}, {},
       R"({"ok":false,"protocol_version":null,"tools_complete":false,"tools":[],"warnings":["${env:NOPE} is not set in )"
       R"(Tavrin's SQLite secret store; this server will be started without it"],"error":"Command '${env:NOPE}-mcp' )"
       R"(was not found on PATH"})"},
      {"an interpreter that is missing", codex::CustomMcpServer{.name = "x", .command = interpreterless}, {},
       R"({"ok":false,"protocol_version":null,"tools_complete":false,"tools":[],"warnings":[],"error":"Could not start )"
       R"(MCP server: start )" + interpreterless + R"(: No such file or directory"})"},
      {"listed in pages", fake("legacy", {{"FAKE_MCP_TOOLS", "3"}}), {},
       R"({"ok":true,"protocol_version":"2025-11-25","tools_complete":true,"tools":[{"name":"tool0","description":)"
       R"("Tool 0"},{"name":"tool1","description":"Tool 1"},{"name":"tool2","description":"Tool 2"}],"warnings":[],)"
       R"("error":null})"},
      {"notifications flooding each page", fake("flood", {{"FAKE_MCP_FLOOD", "2000"}, {"FAKE_MCP_TOOLS", "3"}}), {},
       R"({"ok":true,"protocol_version":"2025-11-25","tools_complete":true,"tools":[{"name":"tool0","description":)"
       R"("Tool 0"},{"name":"tool1","description":"Tool 1"},{"name":"tool2","description":"Tool 2"}],"warnings":[],)"
       R"("error":null})"},
      {"a tools/list answer over the frame cap", fake("huge-list"), {},
       R"({"ok":true,"protocol_version":"2025-11-25","tools_complete":false,"tools":[],"warnings":["Connected, but )"
       R"(listing tools did not complete: tools/list request failed: the server's answer is too large (over the 1 )"
       R"x(MiB limit of one message)"],"error":null})x"},
      {"an older version", fake("legacy", {{"FAKE_MCP_VERSION", "2025-06-18"}, {"FAKE_MCP_TOOLS", "0"}}), {},
       R"({"ok":true,"protocol_version":"2025-06-18","tools_complete":true,"tools":[],"warnings":[],"error":null})"},
      {"no tools capability", fake("no-tools"), {},
       R"({"ok":true,"protocol_version":"2025-11-25","tools_complete":true,"tools":[],"warnings":["Connected; the server )"
       R"(does not advertise a tools capability"],"error":null})"},
      {"a version outside the legacy list", fake("legacy", {{"FAKE_MCP_VERSION", "2026-07-28"}}), {},
       R"({"ok":false,"protocol_version":null,"tools_complete":false,"tools":[],"warnings":[],"error":"server/discover )"
       R"(was rejected (JSON-RPC error -32601); legacy initialize failed (MCP connection closed before startup completed). )"
       R"(Check the MCP endpoint and supported protocols: initialize selected an unsupported legacy protocol"})"},
      {"discovery refused with a version code", fake("discover21"), {},
       R"({"ok":false,"protocol_version":null,"tools_complete":false,"tools":[],"warnings":[],"error":"JSON-RPC error -32021"})"},
      {"exits at once", fake("exit"), {},
       R"({"ok":false,"protocol_version":null,"tools_complete":false,"tools":[],"warnings":[],"error":"MCP connection )"
       R"(closed before startup completed"})"},
      {"never answers", fake("silent"), ProbeTimings{.stdio_session = std::chrono::milliseconds(300)},
       R"({"ok":false,"protocol_version":null,"tools_complete":false,"tools":[],"warnings":[],"error":"MCP connection timed out"})"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(temp.path() / "grandchild");
    EXPECT_EQ(summary(probe(c.server, {}, c.timings)), c.result) << c.name;
    std::ifstream pid_file(temp.path() / "grandchild");
    std::string pid;
    if (std::getline(pid_file, pid)) {
      EXPECT_TRUE(process_gone(pid)) << c.name << ": the tree outlived the probe";
    }
  }
}

TEST(ProbeStdio, AnAbandonedProbeStopsTheListingAndTheTreeStillEnds) {
  const auto node = find_node();
  if (!node) TAVRIN_PEER_MISSING(test::program_missing(test::kNode));
  test::TempDir temp("tavrin-probe-abandoned");
  const auto pid_file = temp.path() / "grandchild";
  const auto listed_file = temp.path() / "listed";
  codex::CustomMcpServer server{.name = "fake",
                                .command = *node,
                                .args = {fake_server_script()},
                                .env = {{"FAKE_MCP_MODE", "no-list"},
                                        {"FAKE_MCP_PID_FILE", pid_file.string()},
                                        {"FAKE_MCP_LISTED_FILE", listed_file.string()}}};
  // The waiting command gives up once the listing is under way; the detached supervisor runs on until
  // the tree is reaped, and run_current_thread returns only after it.
  const Status waited = run_current_thread([&]() -> Task<Status> {
    CancelToken give_up;
    auto watch = [&]() -> Task<void> {
      // Bounded only so that a broken run cannot hang.
      for (int i = 0; i < 1000 && !std::filesystem::exists(listed_file); ++i) {
        co_await sleep_for(std::chrono::milliseconds(10));
      }
      give_up.cancel();
    };
    spawn(co_await boost::asio::this_coro::executor, watch());
    auto probing = probe_custom_mcp_server(codex::probe_server(server, {}), ProbeTimings{}, guard_program());
    auto outcome = co_await with_cancel(std::move(probing), give_up);
    co_return outcome ? Status{} : Status(std::unexpected(outcome.error()));
  }());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code(), "cancelled");
  std::ifstream pid_in(pid_file);
  std::string pid;
  ASSERT_TRUE(std::getline(pid_in, pid));
  EXPECT_TRUE(process_gone(pid));
}

// Descendants that left the server's group, in a session of their own or orphaned, end with the probe
// however it ends: nothing with the server's environment runs on once the probe has answered.
TEST(ProbeStdio, NoDescendantOfTheServerOutlivesTheProbe) {
  const auto node = find_node();
  if (!node) TAVRIN_PEER_MISSING(test::program_missing(test::kNode));
  struct Case {
    const char* mode;
    ProbeTimings timings;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"legacy", {}, true, ""},
      {"silent", ProbeTimings{.stdio_session = std::chrono::milliseconds(300)}, false, "MCP connection timed out"},
      {"exit", {}, false, "MCP connection closed before startup completed"},
  };
  for (const auto& c : cases) {
    test::ProcessMarker marker;
    codex::CustomMcpServer server{.name = "fake",
                                  .command = *node,
                                  .args = {fake_server_script()},
                                  .env = {{"FAKE_MCP_MODE", c.mode},
                                          {"FAKE_MCP_ESCAPE", "1"},
                                          {test::ProcessMarker::kName, marker.value()}}};
    const auto result = probe(server, {}, c.timings);
    EXPECT_EQ(result.ok, c.ok) << c.mode << ": " << summary(result);
    EXPECT_EQ(result.error.value_or(""), c.error) << c.mode;
    EXPECT_EQ(result.warnings, std::vector<std::string>()) << c.mode;
    EXPECT_EQ(marker.running(), std::vector<pid_t>()) << c.mode << ": the tree outlived the probe";
  }
}

TEST(ProbeStdio, TheChildGetsTheInheritedAndStoredVariablesOnly) {
  const auto node = find_node();
  if (!node) TAVRIN_PEER_MISSING(test::program_missing(test::kNode));
  test::ScopedEnv secret("TAVRIN_PROBE_SECRET", "leak");
  codex::CustomMcpServer server{.name = "fake",
                                .command = *node,
                                .args = {fake_server_script()},
                                .env = {{"FAKE_MCP_MODE", "env"}, {"FAKE_MCP_SHOW", "${env:REGION}-${TAVRIN_PROBE_SECRET}"}}};
  const auto result = probe(server, {{"REGION", "west"}});
  ASSERT_TRUE(result.ok) << summary(result);
  ASSERT_EQ(result.tools.size(), 1u);
  EXPECT_EQ(result.tools[0].name, "west-${TAVRIN_PROBE_SECRET}");
  EXPECT_EQ(result.warnings.at(0),
            "${TAVRIN_PROBE_SECRET} is not set in Tavrin's SQLite secret store; this server will be started without it");
}

// A streamable-HTTP server that does not know discovery, with a session, whose answers `tools` can replace.
struct HttpServer {
  test::FakeHttpServer server;
  std::function<test::FakeReply(const json&)> tools_list = [](const json& m) {
    return test::FakeReply{.status = 200,
                           .headers = {{"Content-Type", "application/json"}},
                           .body = json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"tools", {{{"name", "a"}}}}}}}.dump()};
  };
  HttpServer() {
    server.on("POST", "/mcp", [this](const test::RecordedRequest& request) {
      const json m = json::parse(request.body);
      const std::string method = m.value("method", "");
      if (method == "server/discover") return test::FakeReply{.status = 404, .body = "no such method"};
      if (method == "initialize") {
        json result = {{"protocolVersion", "2025-11-25"}, {"capabilities", {{"tools", json::object()}}},
                       {"serverInfo", {{"name", "http"}}}};
        return test::FakeReply{.status = 200,
                               .headers = {{"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", "abc"}},
                               .body = "data: " + json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump() + "\n\n"};
      }
      if (method == "tools/list") return tools_list(m);
      return test::FakeReply{.status = 202};
    });
    server.on("GET", "/mcp", test::FakeReply{.status = 405});
    server.on("DELETE", "/mcp", test::FakeReply{.status = 200});
  }
};

TEST(ProbeHttp, ConnectsOverPlainHttpOnLoopbackAndEndsTheSession) {
  HttpServer http;
  const auto result = probe(codex::CustomMcpServer{.name = "h",
                                                   .transport = codex::CustomMcpTransport::Http,
                                                   .url = "  " + http.server.url("/mcp") + " ",
                                                   .headers = {{"X-Key", "${env:API_TOKEN}"}}});
  EXPECT_EQ(summary(result),
            R"({"ok":true,"protocol_version":"2025-11-25","tools_complete":true,"tools":[{"name":"a","description":null}],"warnings":)"
            R"(["${env:API_TOKEN} is not set in Tavrin's SQLite secret store; this server will be started without it"],)"
            R"("error":null})");
  std::vector<std::string> seen;
  for (const auto& request : http.server.requests()) {
    seen.push_back(request.method + " " + (request.body.empty() ? "" : json::parse(request.body).value("method", "")) +
                   " " + request.header("mcp-session-id").value_or("-") + " " + request.header("x-key").value_or("-"));
  }
  // The standing stream's GET runs beside the listing, so the order of those two is open.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"DELETE  abc ${env:API_TOKEN}", "GET  abc ${env:API_TOKEN}",
                                            "POST initialize - ${env:API_TOKEN}",
                                            "POST notifications/initialized abc ${env:API_TOKEN}",
                                            "POST server/discover - ${env:API_TOKEN}", "POST tools/list abc ${env:API_TOKEN}"}));
  // Discovery names its version in its headers as in its body; the legacy session then names the settled one.
  const auto first = http.server.requests().at(0);
  EXPECT_EQ(first.header("mcp-protocol-version"), "2026-07-28");
  EXPECT_EQ(first.header("mcp-method"), "server/discover");
  for (const auto& request : http.server.requests()) {
    if (request.body.find("tools/list") != std::string::npos) {
      EXPECT_EQ(request.header("mcp-protocol-version"), "2025-11-25");
      EXPECT_EQ(request.header("mcp-method"), std::nullopt);
    }
  }
}

TEST(ProbeHttp, ReportsRefusedUrlsAndFailedRequestsWithTheirReason) {
  HttpServer http;
  http.tools_list = [](const json&) { return test::FakeReply{.status = 200, .delay = std::chrono::seconds(30)}; };
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::string error;
  };
  const Case refused[] = {
      {"no url", std::nullopt, "Enter a valid URL"},
      {"plain http elsewhere", "http://192.0.2.1/mcp", "URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address"},
      {"credentials", "https://user:pw@example.com/mcp", "URLs cannot contain credentials"},
  };
  for (const auto& c : refused) {
    const auto result = probe(codex::CustomMcpServer{.name = "h", .transport = codex::CustomMcpTransport::Http, .url = c.url});
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_TRUE(result.tools.empty() && !result.protocol_version) << c.name;
  }

  // A listing request left unanswered fails on its own limit; the session stays connected.
  const auto stalled = probe(codex::CustomMcpServer{.name = "h", .transport = codex::CustomMcpTransport::Http,
                                                    .url = http.server.url("/mcp")},
                             {}, ProbeTimings{.http_request = std::chrono::milliseconds(300)});
  EXPECT_TRUE(stalled.ok);
  EXPECT_FALSE(stalled.tools_complete);
  ASSERT_EQ(stalled.warnings.size(), 2u) << summary(stalled);
  EXPECT_EQ(stalled.warnings[0], "Connected, but listing tools did not complete: tools/list request failed");
  EXPECT_FALSE(stalled.warnings[1].empty());  // the HTTP client's own words for the time-out

  // A refused first request: the failure, then the note.
  test::FakeHttpServer locked;
  locked.on("POST", "/mcp", test::FakeReply{.status = 401});
  const auto denied = probe(codex::CustomMcpServer{.name = "h", .transport = codex::CustomMcpTransport::Http,
                                                   .url = locked.url("/mcp")});
  EXPECT_EQ(denied.error,
            "MCP request could not be sent; check the endpoint and server availability: HTTP 401 Unauthorized: "
            "authentication failed; check the bearer token and configured headers. Values referenced as ${VAR} must be "
            "set in the gateway environment or the Ostrel .env file");
}

TEST(ServerCommand, BareNamesComeFromPathAndPathsMustBeExecutable) {
  test::TempDir temp("tavrin-probe-path");
  const auto first = temp.path() / "first";
  const auto second = temp.path() / "second";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  auto write = [](const std::filesystem::path& path, bool executable) {
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, executable ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_read);
  };
  write(first / "server", false);  // not executable: passed over
  write(second / "server", true);
  write(second / "server.11", true);
  const std::string path = first.string() + "::relative:" + second.string();
  struct Case {
    std::string command;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {"server", (second / "server").string()},
      {"server.11", (second / "server.11").string()},
      {(first / "server").string(), std::nullopt},
      {(second / "server").string(), (second / "server").string()},
      {"missing", std::nullopt},
      {temp.path().string(), std::nullopt},  // a folder
  };
  for (const auto& c : cases) {
    auto resolved = resolve_server_command(c.command, path);
    EXPECT_EQ(resolved ? std::optional(resolved->program) : std::nullopt, c.program) << c.command;
  }
  EXPECT_FALSE(resolve_server_command("server", std::nullopt));

  // A relative path names the file beside the desktop's folder, also once the child has moved to its own.
  const auto relative = std::filesystem::relative(second / "server", std::filesystem::current_path());
  ASSERT_FALSE(relative.is_absolute()) << relative;
  auto resolved = resolve_server_command(relative.string(), path);
  ASSERT_TRUE(resolved) << relative;
  EXPECT_TRUE(std::filesystem::path(resolved->program).is_absolute()) << resolved->program;
  EXPECT_TRUE(std::filesystem::equivalent(resolved->program, second / "server"));
}

TEST(ServerCommand, NodeWrappersStartAsTheInterpreterOnTheirScriptAndScriptsRunThemselves) {
  test::TempDir temp("tavrin-probe-shim");
  const auto bin = temp.path() / "bin";
  const auto tools = temp.path() / "tools";
  std::filesystem::create_directories(bin / "pkg");
  std::filesystem::create_directories(tools);
  auto write = [](const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  write(bin / "pkg" / "cli.js", "console.log(1)\n");
  write(bin / "wrapped", "#!/bin/sh\nexec node \"$basedir/pkg/cli.js\" \"$@\"\n");
  write(bin / "direct", "#!/usr/bin/env node\nconsole.log(1)\n");
  write(bin / "plain", "#!/bin/sh\necho hi\n");
  write(tools / "node", "");
  const std::string path = bin.string() + ":" + tools.string();
  struct Case {
    std::string command;
    std::string program;
    std::vector<std::string> leading_args;
  };
  const Case cases[] = {
      {"wrapped", (tools / "node").string(), {(bin / "pkg" / "cli.js").string()}},
      {(bin / "direct").string(), (bin / "direct").string(), {}},  // its first line names its interpreter
      {"plain", (bin / "plain").string(), {}},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_server_command(c.command, path);
    ASSERT_TRUE(resolved) << c.command;
    EXPECT_EQ(resolved->program, c.program) << c.command;
    EXPECT_EQ(resolved->leading_args, c.leading_args) << c.command;
  }
}

// A settings record handed over without the rules that read it is refused, not dereferenced.
TEST(ProbeStdio, ASettingsRecordWithoutItsRulesIsRefused) {
  const ProbeResult result =
      run_current_thread(probe_custom_mcp_server(ProbeServer{.command = "/bin/true"}, ProbeTimings{}, guard_program()));
  EXPECT_EQ(summary(result), R"({"ok":false,"protocol_version":null,"tools_complete":false,"tools":[],"warnings":[],)"
                             R"("error":"MCP server settings cannot be read"})");
}

TEST(ServerEnvironment, InheritsTheAllowListThenTheServersOwnEntries) {
  codex::CustomMcpServer server{.name = "x",
                                .env = {{"PATH", "/opt/bin"}, {" ", "dropped"}, {"TOKEN", "${env:T}"}},
                                .env_passthrough = {" REGION ", "GONE", ""}};
  std::set<std::string> missing;
  const EnvPairs env = custom_server_child_env(
      codex::probe_server(server, {{"T", "t1"}, {"REGION", "west"}}), missing,
      {{"HOME", "/h"}, {"Path", "/w"}, {"PATH", "/usr/bin"}, {"SECRET", "s"}, {"XDG_X", "1"}, {"XDG_", "short"}});
  EXPECT_EQ(env, (EnvPairs{{"GONE", "${GONE}"}, {"HOME", "/h"}, {"PATH", "/opt/bin"}, {"Path", "/w"}, {"REGION", "west"},
                           {"TOKEN", "t1"}, {"XDG_", "short"}, {"XDG_X", "1"}}));
  EXPECT_EQ(missing, (std::set<std::string>{"GONE"}));
}

}  // namespace
}  // namespace tavrin::mcp::client
