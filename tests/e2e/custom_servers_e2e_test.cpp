// The user's own MCP servers in the running program, driven over tavrin-bridge as the interface drives
// them: the servers the messaging channels' configuration declares are copied in once at start-up, every
// save is checked with the texts the user sees, listings say why a saved server cannot be used, renames
// keep names unique, and a configuration that cannot be rewritten is reported after the change stands.
// With the real pinned agent runtime, a model's calls reach the reference MCP server's echo through the
// written configuration and the program's relay, over stdio and over streamable HTTP on 127.0.0.1.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/custom_mcp_rules.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/app/secret_store.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "e2e/program_database.hpp"
#include "codex/codex_test_support.hpp"
#include "e2e/desktop_program.hpp"
#include "fakes/scripted_responses.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/stored_session.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;

constexpr const char* kServersAccount = "u1";

class DesktopCustomServers : public ::testing::Test {
 protected:
  // OpenSSL is set up on the main thread and the encrypting engine registered before the test opens
  // the program's database itself.
  static void SetUpTestSuite() {
    (void)random_bytes(1);
    ASSERT_TRUE(database::engine::initialize_engine());
  }

  void SetUp() override {
    auto root = make_private_root("servers-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, kServersAccount));
    env_ = desktop_environment(root_, std::nullopt);
  }

  void TearDown() override {
    stop();
    if (HasFailure()) std::cerr << "desktop standard error:\n" << read_file(err_).value_or("") << "\n";
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void start() {
    err_ = root_ / ("desktop-" + std::to_string(++starts_) + ".err");
    auto child = start_desktop_program(root_, env_, err_);
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  }
  void stop() {
    quit_desktop_program(root_, desktop_, std::chrono::seconds(120));
  }

  fs::path codex_home() const { return root_ / "data" / "Tavrin" / "profiles" / kServersAccount / "codex"; }

  // Secrets written into the account's database while the program is stopped, as the messaging channels
  // and an earlier save would have left them.
  void seed_secrets(const std::vector<std::pair<std::string, std::string>>& secrets) {
    database::storage::DeviceFileKey keys(program_key_location(root_));
    const fs::path file = root_ / "data" / "Tavrin" / "profiles" / kServersAccount / "data" / "app.sqlite";
    fs::create_directories(file.parent_path());
    {
      auto opened = run_current_thread(database::app::open_app_database_connection(file, keys));
      ASSERT_TRUE(opened) << opened.error().what();
      const database::app::AppSecretStore store(std::move(*opened));
      for (const auto& [key, value] : secrets) {
        Status written = run_current_thread(store.set_secret(key, value));
        ASSERT_TRUE(written) << written.error().what();
      }
    }
  }

  json bridge(const std::vector<std::string>& args) { return bridge_answer(root_, args); }
  json listed() {
    const json answer = bridge({"list_custom_mcp_servers"});
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("result", json());
  }
  static std::vector<std::string> names(const json& listing) {
    std::vector<std::string> out;
    for (const auto& server : listing) out.push_back(server.at("name"));
    return out;
  }
  json upsert(const json& server, const std::optional<std::string>& previous = std::nullopt) {
    json args = {{"server", server}};
    if (previous) args["previousName"] = *previous;
    return bridge({"upsert_custom_mcp_server", args.dump()});
  }

  fs::path root_;
  fs::path err_;
  std::map<std::string, std::string> env_;
  std::optional<platform::ChildProcess> desktop_;
  int starts_ = 0;
};

TEST_F(DesktopCustomServers, TheChannelServersAreCopiedInOnceAtStart) {
  const std::string stored =
      codex::custom_mcp_server_json(codex::CustomMcpServer{.name = "alpha", .command = "/bin/true"}).dump();
  ASSERT_NO_FATAL_FAILURE(seed_secrets({{"mcp.custom_servers", "[" + stored + "]"},
                                        {"channels.config", R"(
telegram:
  enabled: true
mcp_servers:
  zeta:
    url: "https://mcp.example.com/${env:ZONE}"
    headers:
      Authorization: "Bearer ${ZETA_TOKEN}"
      X-Team: "${TEAM}"
      X-Plain: "team ${TEAM}"
  alpha:
    command: /usr/bin/env
  beta:
    command: /usr/bin/env
    args: [serve, 8080, true, null]
    env:
      PORT: 8080
      HOME_DIR: "${HOME_DIR}"
      OTHER: "${SOMETHING}"
    enabled: "no"
  tavrin:
    command: /bin/false
)"}}));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return names(listed()).size() == 3; })) << listed().dump();
  EXPECT_TRUE(eventually([&] {
    return read_file(err_).value_or("").find("codex: imported 2 custom MCP server(s)") != std::string::npos;
  }));

  const json servers = listed();
  EXPECT_EQ(names(servers), (std::vector<std::string>{"alpha", "beta", "zeta"}));
  EXPECT_EQ(servers[0].at("command"), "/bin/true") << "a stored server is never replaced by an imported one";
  const json& beta = servers[1];
  EXPECT_EQ(beta.at("transport"), "stdio");
  EXPECT_EQ(beta.at("args"), json({"serve", "8080", "true"}));
  EXPECT_EQ(beta.at("env"), json::parse(R"([{"key":"PORT","value":"8080"},{"key":"OTHER","value":"${SOMETHING}"}])"));
  EXPECT_EQ(beta.at("env_passthrough"), json({"HOME_DIR"}));
  EXPECT_EQ(beta.at("enabled"), true);
  EXPECT_EQ(beta.at("blocked_reason"), nullptr);
  const json& zeta = servers[2];
  EXPECT_EQ(zeta.at("transport"), "http");
  EXPECT_EQ(zeta.at("bearer_token_env"), "ZETA_TOKEN");
  EXPECT_EQ(zeta.at("headers"), json::parse(R"([{"key":"X-Plain","value":"team ${TEAM}"}])"));
  EXPECT_EQ(zeta.at("header_env_vars"), json::parse(R"([{"key":"X-Team","value":"TEAM"}])"));
  EXPECT_EQ(zeta.at("blocked_reason"), "missing_configuration") << "nothing is stored for ${env:ZONE}";

  // The agent runtime's configuration names every usable server as a relay of the program itself.
  const fs::path config = codex_home() / "config.toml";
  ASSERT_TRUE(eventually([&] { return read_file(config).value_or("").find("[mcp_servers.beta]") != std::string::npos; }));
  const std::string written = read_file(config).value_or("");
  std::string compact = written;
  std::erase_if(compact, [](char c) { return c == ' ' || c == '\n'; });
  EXPECT_NE(compact.find(R"([mcp_servers.alpha]args=["custom-mcp","alpha",])"), std::string::npos) << written;
  EXPECT_NE(compact.find(R"([mcp_servers.beta]args=["custom-mcp","beta",])"), std::string::npos) << written;
  EXPECT_EQ(written.find("zeta"), std::string::npos) << written;

  // Once done, the configuration is not read again, whatever it gains.
  ASSERT_NO_FATAL_FAILURE(stop());
  ASSERT_NO_FATAL_FAILURE(seed_secrets({{"channels.config", "mcp_servers:\n  gamma:\n    command: /bin/true\n"}}));
  fs::remove(config);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return fs::exists(config); })) << "the start-up task prepares the home after the import";
  EXPECT_EQ(names(listed()), (std::vector<std::string>{"alpha", "beta", "zeta"}));
  EXPECT_EQ(read_file(err_).value_or("").find("codex: imported"), std::string::npos);
}

TEST_F(DesktopCustomServers, SavesAreCheckedListedRenamedAndDeleted) {
  ASSERT_NO_FATAL_FAILURE(seed_secrets({{"channels.env", "PORT=8123\nBASE=http://mcp.example.com\n"}}));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(listed(), json::array());

  const auto stdio = [](const std::string& name, json extra = json::object()) {
    json server = {{"name", name}, {"transport", "stdio"}, {"command", "/bin/true"}};
    server.update(extra);
    return server;
  };
  const auto http = [](const std::string& name, json extra = json::object()) {
    json server = {{"name", name}, {"transport", "http"}, {"url", "https://mcp.example.com/mcp"}};
    server.update(extra);
    return server;
  };
  struct Refusal {
    json server;
    std::string error;
  };
  const Refusal refusals[] = {
      {stdio("Bad Name"),
       "Invalid server name 'Bad Name': use 1 to 64 lowercase letters, digits, hyphens, or underscores, starting with a "
       "letter or digit"},
      {stdio(std::string(65, 'a')),
       "Invalid server name '" + std::string(65, 'a') +
           "': use 1 to 64 lowercase letters, digits, hyphens, or underscores, starting with a letter or digit"},
      {stdio("tavrin-memory"), "'tavrin-memory' is reserved for the built-in Tavrin tools"},
      {http("web", {{"bearer_token_env", " TOKEN"}}), "Invalid bearer token environment variable name ' TOKEN'"},
      {http("web", {{"header_env_vars", {{{"key", "X-Key"}, {"value", "BAD NAME"}}}}}),
       "Invalid environment variable name 'BAD NAME' for header 'X-Key'"},
      {stdio("tool", {{"env", {{{"key", "1X"}, {"value", "v"}}}}}), "Invalid environment variable name '1X'"},
      {stdio("tool", {{"env_passthrough", {"A-B"}}}), "Invalid environment variable name 'A-B'"},
      {http("web", {{"url", nullptr}}), "Enter a valid URL"},
      // The url is checked as entered: a placeholder may stand in its path, not for its base or port.
      {http("web", {{"url", "${env:BASE}/mcp"}}), "Enter a valid URL"},
      {http("web", {{"url", "http://127.0.0.1:${env:PORT}/mcp"}}), "Enter a valid URL"},
      {http("web", {{"url", "http://mcp.example.com/mcp"}}),
       "URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address"},
      {http("web", {{"bearer_token_env", "TOKEN"}, {"headers", {{{"key", " authorization "}, {"value", "x"}}}}}),
       R"(duplicate header "authorization" (the bearer token field also sets Authorization))"},
      {http("web", {{"headers", {{{"key", "X-A"}, {"value", "1"}}, {{"key", " x-a"}, {"value", "2"}}}}}),
       R"(duplicate header "x-a")"},
      {stdio("tool", {{"command", "   "}, {"env", {{{"key", "A"}, {"value", "1"}}, {{"key", "A"}, {"value", "2"}}}}}),
       "A command is required"},
      {stdio("tool", {{"env", {{{"key", "A"}, {"value", "1"}}, {{"key", "A"}, {"value", "2"}}}}}),
       R"(duplicate environment variable "A")"},
      {stdio("tool", {{"env", {{{"key", "A"}, {"value", "1"}}}}, {"env_passthrough", {" A "}}}),
       R"(duplicate environment variable "A" (set as a value and passed through))"},
  };
  for (const auto& refusal : refusals) {
    const json answer = upsert(refusal.server);
    EXPECT_EQ(answer.value("ok", true), false) << refusal.server.dump();
    EXPECT_EQ(answer.value("error", ""), refusal.error) << refusal.server.dump();
  }
  // A record the reader refuses never reaches the checks.
  for (const json& unreadable : {json{{"name", "web"}, {"transport", "HTTP"}},
                                 json{{"name", "web"}, {"transport", "http"}, {"headers", {{"X-A", "1"}}}}}) {
    const std::string error = upsert(unreadable).value("error", "");
    EXPECT_TRUE(error.starts_with("invalid args `server` for command `upsert_custom_mcp_server`: ")) << error;
  }
  EXPECT_EQ(listed(), json::array()) << "a refused save stores nothing";

  // Saved, then listed with why each one cannot be used as saved.
  for (const json& server : {stdio("alpha"), http("local", {{"url", "http://127.0.0.1:8123/${env:PORT}"}}),
                             http("remote", {{"url", "https://mcp.example.com/${env:BASE}"}}),
                             http("pending", {{"url", "https://mcp.example.com/${env:NOPE}"}}),
                             http("off", {{"url", "https://mcp.example.com/${env:NOPE}"}, {"enabled", false}}),
                             stdio("tool", {{"command", "${env:NOPE}/bin/tool"}})}) {
    const json answer = upsert(server);
    EXPECT_EQ(answer.value("result", json()), json::array()) << server.dump() << answer.dump();
  }
  const json servers = listed();
  ASSERT_EQ(names(servers), (std::vector<std::string>{"alpha", "local", "remote", "pending", "off", "tool"}));
  const std::vector<json> blocked{nullptr, nullptr, nullptr, "missing_configuration", nullptr, "missing_configuration"};
  for (std::size_t i = 0; i < blocked.size(); ++i) {
    EXPECT_EQ(servers[i].at("blocked_reason"), blocked[i]) << servers[i].dump();
    EXPECT_EQ(servers[i].size(), 13u) << "twelve fields and the reason: " << servers[i].dump();
  }
  EXPECT_EQ(servers[1].at("url"), "http://127.0.0.1:8123/${env:PORT}") << "saved unexpanded";

  // Renames keep names unique and the list order.
  EXPECT_EQ(upsert(stdio("local"), "alpha").value("error", ""), "A server named 'local' already exists");
  EXPECT_EQ(upsert(stdio("remote"), "").value("error", ""), "A server named 'remote' already exists");
  EXPECT_EQ(upsert(stdio("beta"), "alpha").value("result", json()), json::array());
  EXPECT_EQ(upsert(stdio("gamma"), "never-saved").value("result", json()), json::array());
  EXPECT_EQ(upsert(stdio("local", {{"command", "/bin/false"}}), "local").value("result", json()), json::array());
  const json renamed = listed();
  EXPECT_EQ(names(renamed), (std::vector<std::string>{"beta", "local", "remote", "pending", "off", "tool", "gamma"}));
  EXPECT_EQ(renamed[1].at("command"), "/bin/false");
  EXPECT_EQ(renamed[1].at("transport"), "stdio");

  // Deleting a name never saved answers null like a real deletion.
  for (const char* name : {"never-saved", "gamma", "off"}) {
    const json answer = bridge({"delete_custom_mcp_server", json{{"name", name}}.dump()});
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    EXPECT_EQ(answer.value("result", json("missing")), nullptr) << answer.dump();
  }
  EXPECT_EQ(names(listed()), (std::vector<std::string>{"beta", "local", "remote", "pending", "tool"}));

  // A trial stores nothing and answers with a report even for a server that could not be saved.
  const json trial = bridge({"test_custom_mcp_server", json{{"server", {{"name", "x"}, {"transport", "stdio"}}}}.dump()});
  ASSERT_EQ(trial.value("ok", false), true) << trial.dump();
  EXPECT_EQ(trial.at("result").at("ok"), false);
  EXPECT_TRUE(trial.at("result").at("error").is_string()) << trial.dump();
  EXPECT_EQ(trial.at("result").at("tools"), json::array());
  EXPECT_EQ(names(listed()).size(), 5u);
  // At the terminal the failed trial is said in one line and ends the bridge as a failed command does.
  const test::ProgramRun said = test::run_program(
      test::built_program("tavrin-bridge"),
      {"test_custom_mcp_server", json{{"server", {{"name", "x"}, {"transport", "stdio"}}}}.dump()},
      {{"XDG_RUNTIME_DIR", (root_ / "run").string()}});
  EXPECT_EQ(said.status, 1u) << said.out << said.err;
  EXPECT_EQ(said.err.find("tavrin-bridge: the test of the server x failed: A command is required ("), 0u) << said.err;
  EXPECT_EQ(json::parse(said.out, nullptr, false), trial) << said.out;
}

TEST_F(DesktopCustomServers, AConfigurationThatCannotBeRewrittenIsReportedAfterTheChange) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path config = codex_home() / "config.toml";
  ASSERT_TRUE(eventually([&] { return fs::is_regular_file(config); }));
  // A folder in the file's place: every rewrite of the configuration fails.
  fs::remove(config);
  fs::create_directories(config / "held");

  const json saved = upsert({{"name", "alpha"}, {"transport", "stdio"}, {"command", "/bin/true"}});
  ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
  ASSERT_EQ(saved.at("result").size(), 1u) << saved.dump();
  const std::string warning = saved.at("result").at(0);
  EXPECT_TRUE(warning.starts_with("The server was saved, but existing conversations could not reload their tools: ") &&
              warning.size() > 83)
      << warning;
  EXPECT_EQ(names(listed()), (std::vector<std::string>{"alpha"}));

  const json deleted = bridge({"delete_custom_mcp_server", R"({"name":"alpha"})"});
  EXPECT_EQ(deleted.value("ok", true), false) << deleted.dump();
  EXPECT_TRUE(deleted.value("error", "").starts_with(
      "The server was deleted, but existing conversations could not reload their tools: "))
      << deleted.dump();
  EXPECT_EQ(listed(), json::array()) << "the deletion stands";
}

TEST_F(DesktopCustomServers, TheAgentRuntimeReachesSavedServersThroughTheRelay) {
  auto package = codex::test_support::pinned_runtime_package();
  if (!package) TAVRIN_PEER_MISSING(package.error().what());
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const auto found_node = test::find_on_path(test::kNode.name);
  if (!found_node) TAVRIN_PEER_MISSING(test::program_missing(test::kNode));
  const fs::path node = *found_node;
  const fs::path everything = fs::path(source) / ".deps" / "mcp-everything-2026.8.31" / "node_modules" /
                              "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
  TAVRIN_NEED_PEER(fs::exists(everything), everything.string(),
                   test::setup_step::npm("@modelcontextprotocol/server-everything@2026.8.31"));

  const std::uint16_t port = test::free_loopback_port();
  platform::ProcessOptions serving{.program = node, .args = {everything.string(), "streamableHttp"}};
  serving.env.emplace(std::map<std::string, std::string>{{"PORT", std::to_string(port)}, {"PATH", std::getenv("PATH")}});
  serving.stdin_mode = serving.stdout_mode = serving.stderr_mode = platform::Stdio::null;
  auto server = platform::spawn_process(serving);
  ASSERT_TRUE(server) << server.error().what();
  struct Stop {
    platform::ChildProcess& child;
    ~Stop() {
      (void)child.kill_group();
      (void)child.wait();
    }
  } stop_server{*server};
  ASSERT_TRUE(eventually([&] {
    const int fd = test::connect_loopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));

  ASSERT_NO_FATAL_FAILURE(seed_secrets({{"channels.env", "PORT=" + std::to_string(port) + "\n"}}));
  env_ = desktop_environment(root_, codex::test_support::pinned_runtime_executable(*package));
  ASSERT_NO_FATAL_FAILURE(start());
  test::ScriptedResponses model;
  ASSERT_EQ(bridge({"upsert_provider", acme_provider(model.base_url()).dump()}).value("ok", false), true);
  for (const json& saved : {json{{"name", "everything"}, {"transport", "stdio"}, {"command", node.string()},
                                 {"args", {everything.string(), "stdio"}}},
                            json{{"name", "remote"}, {"transport", "http"},
                                 {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}}}) {
    const json answer = upsert(saved);
    ASSERT_EQ(answer.value("result", json()), json::array()) << answer.dump();
  }
  const json model_choice = {{"kind", "model"}, {"providerId", "acme"}, {"modelId", "up-model"}};
  const json thread = {{"id", "t1"},          {"agentId", "default"}, {"title", "Relay"},
                       {"createdAt", 0},      {"lastMessageAt", 0},   {"pinned", false},
                       {"approvalModeId", "full-access"}, {"model", model_choice}};
  ASSERT_EQ(bridge({"chat_upsert_thread", thread.dump()}).value("ok", false), true);

  const auto send = [&](const std::string& text) {
    const json message = {{"threadId", "t1"},
                          {"model", model_choice},
                          {"messages", {{{"role", "user"}, {"content", text}}}},
                          {"onChunk", {{"__channel", 1}}}};
    return bridge({"send_message", message.dump()});
  };
  // The runtime starts its MCP servers beside the first turn and offers a server's tools once it answered:
  // plain turns go first until the model is offered both servers' tools.
  bool offered = false;
  for (int turn = 0; turn < 30 && !offered; ++turn) {
    model.push(test::ScriptedResponses::text("Ready."));
    const json ready = send("Are you ready?");
    ASSERT_EQ(ready.value("ok", false), true) << ready.dump();
    const std::string tools = model.bodies().back().value("tools", json::array()).dump();
    offered = tools.find("mcp__everything") != std::string::npos && tools.find("mcp__remote") != std::string::npos;
  }
  ASSERT_TRUE(offered) << model.bodies().back().value("tools", json::array()).dump();
  const std::size_t before = model.bodies().size();

  model.push(test::ScriptedResponses::namespaced_call("mcp__everything", "echo", {{"message", "over stdio"}}, "call_stdio"));
  model.push(test::ScriptedResponses::namespaced_call("mcp__remote", "echo", {{"message", "over http"}}, "call_http"));
  model.push(test::ScriptedResponses::text("Both answered."));
  const json answer = send("Echo twice");
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();

  // What the runtime handed back to the model for each call, from the request that followed it.
  auto bodies = model.bodies();
  bodies.erase(bodies.begin(), bodies.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(bodies.size(), 3u);
  const auto output = [](const json& body, const std::string& call_id) {
    for (const auto& item : body.value("input", json::array())) {
      if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == call_id) {
        return item["output"].is_string() ? item["output"].get<std::string>() : item["output"].dump();
      }
    }
    return "<no output for " + call_id + ">";
  };
  EXPECT_NE(output(bodies[1], "call_stdio").find("Echo: over stdio"), std::string::npos) << output(bodies[1], "call_stdio");
  EXPECT_NE(output(bodies[2], "call_http").find("Echo: over http"), std::string::npos) << output(bodies[2], "call_http");
}

}  // namespace
}  // namespace tavrin::e2e
