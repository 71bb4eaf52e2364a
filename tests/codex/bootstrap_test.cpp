// The managed home's bootstrap (its inputs gathered from injected sources) and the MCP reload against the
// scripted fake runtime.
#include "codex/bootstrap.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"
#include "codex/app_server/process.hpp"
#include "codex/fake_runtime.hpp"
#include "codex/state.hpp"
#include "codex/toml_reader.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "database/app/secret_store.hpp"
#include "fakes/fake_app_server_script.hpp"
#include "platform/framework/harness.hpp"
#include "support/app_database_profile.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;

class BootstrapTest : public ::testing::Test {
 protected:
  TempDir temp;
  // config.toml is a private file, written only inside the app data folder.
  test::ScopedEnv data{"XDG_DATA_HOME", temp.path().string()};
  fs::path home = temp.path() / "Tavrin" / "profiles" / "u1" / "codex";
  std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
  std::optional<std::uint16_t> bridge_port;
  bool computer_use = false;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, json>> events;
  // One for the fixture, as start-up keeps one with the application.
  std::shared_ptr<BlockedServerReports> reports = std::make_shared<BlockedServerReports>();

  std::shared_ptr<CodexHomeSources> sources() {
    auto made = std::make_shared<CodexHomeSources>();
    made->blocked_reports = reports;
    made->managed_home = [this]() -> Result<ManagedHome> { return ManagedHome{home, {temp.path(), temp.path()}}; };
    made->open_store = [this]() -> Task<Result<std::shared_ptr<const database::app::SecretStore>>> {
      co_return std::shared_ptr<const database::app::SecretStore>(store);
    };
    made->memory_bridge_port = [this] { return bridge_port; };
    made->analytics_event = [this](std::string_view name, const json& properties) {
      events.emplace_back(std::string(name), properties);
    };
    made->routing_port = [] { return std::uint16_t{4321}; };
    made->own_executable = []() -> Result<fs::path> { return fs::path("/opt/tavrin/Tavrin"); };
    made->computer_use_enabled = [this] { return computer_use; };
    made->computer_tool_names = [] { return std::vector<std::string>{"computer.observe", "computer.click"}; };
    made->log = [this](std::string_view line) { lines.emplace_back(line); };
    return made;
  }
  Status bootstrap(std::shared_ptr<const CodexHomeSources> with) {
    return run_current_thread(bootstrap_codex_home(std::move(with)));
  }
  // The usual run, which must succeed.
  Status bootstrap() {
    Status written = bootstrap(sources());
    if (!written) ADD_FAILURE() << written.error().what();
    return written;
  }
  std::string config() { return read_file(home / "config.toml").value_or(""); }
  void save_servers(const json& servers) { store->values[std::string(kCustomServersSecret)] = servers.dump(); }
};

constexpr std::string_view kBridgeLine =
    "codex::bootstrap: the memory bridge is not running; the tavrin MCP server will report memory unavailable";

TEST_F(BootstrapTest, WritesTheHomeFromItsInputs) {
  ASSERT_TRUE(bootstrap());
  std::string text = config();
  EXPECT_NE(text.find("base_url = \"https://127.0.0.1:4321/v1\""), std::string::npos) << text;
  EXPECT_NE(text.find("command = \"/opt/tavrin/Tavrin\""), std::string::npos);
  EXPECT_NE(text.find("model = \"strategy:auto\""), std::string::npos);
  EXPECT_NE(text.find("approval_policy = \"on-request\""), std::string::npos);
  EXPECT_NE(text.find("sandbox_mode = \"workspace-write\""), std::string::npos);
  EXPECT_NE(text.find("TAVRIN_BRIDGE_PORT = \"0\""), std::string::npos);
  EXPECT_NE(text.find("disabled_tools = [\n    \"computer.observe\",\n    \"computer.click\",\n]"), std::string::npos)
      << text;
  EXPECT_EQ(lines, std::vector<std::string>{std::string(kBridgeLine)});
  const std::string agents = read_file(home / "AGENTS.md").value_or("");
  EXPECT_TRUE(agents.starts_with(std::string(kAgentsBeginMarker) + "\n## Tavrin Memory (canonical)")) << agents;
  // The agent's model entry carries the runtime's standard instructions, not an empty prompt.
  const json catalog = parse_json(read_file(home / "tavrin-models.json").value_or("")).value_or(json());
  EXPECT_EQ(catalog["models"][1].value("base_instructions", ""), standard_base_instructions());

  // The bridge running and computer use enabled: the port written, no tools withheld, no line.
  lines.clear();
  bridge_port = 5151;
  computer_use = true;
  ASSERT_TRUE(bootstrap());
  text = config();
  EXPECT_NE(text.find("TAVRIN_BRIDGE_PORT = \"5151\""), std::string::npos);
  EXPECT_EQ(text.find("disabled_tools"), std::string::npos);
  EXPECT_TRUE(lines.empty());
}

// A path that is not UTF-8 is written as text with replacement characters, so config.toml stays a document
// the runtime can read, and the status check compares against the same text.
TEST_F(BootstrapTest, AnExecutablePathThatIsNotUtf8IsWrittenAsText) {
  auto with = sources();
  with->own_executable = []() -> Result<fs::path> { return fs::path("/opt/t\xFFvrin/Tavrin"); };
  ASSERT_TRUE(bootstrap(with));
  const std::string text = config();
  EXPECT_NE(text.find("command = \"/opt/t\xEF\xBF\xBDvrin/Tavrin\""), std::string::npos) << text;
  EXPECT_NO_THROW((void)toml::parse(text));
  const McpCommandCheck check = check_configured_mcp_command_at(home, "/opt/t\xFFvrin/Tavrin");
  EXPECT_EQ(check.outcome, McpCommandCheck::Outcome::matches) << check.message << check.configured;
}

TEST_F(BootstrapTest, AdmitsUsableSavedServersAndReportsEachBlockedOneOnce) {
  store->values[std::string(kSecretEnvValuesSecret)] = "export HOST=mcp.example.com\n";
  save_servers(json::array({
      {{"name", "boot-notes"}, {"transport", "stdio"}, {"command", "node"}},
      {{"name", "boot-remote"}, {"transport", "http"}, {"url", "https://${env:HOST}/mcp"}},
      {{"name", "boot-off"}, {"transport", "stdio"}, {"enabled", false}},
      {{"name", "tavrin-memory"}, {"transport", "stdio"}, {"command", "x"}},
      {{"name", "boot-plain"}, {"transport", "http"}, {"url", "http://mcp.example.com/"}},
      {{"name", "boot-bare"}, {"transport", "stdio"}},
  }));
  bridge_port = 1;
  ASSERT_TRUE(bootstrap());
  const std::string text = config();
  EXPECT_NE(text.find("[mcp_servers.boot-notes]"), std::string::npos) << text;
  EXPECT_NE(text.find("[mcp_servers.boot-remote]"), std::string::npos);
  for (const char* left_out : {"boot-off", "tavrin-memory]", "boot-plain", "boot-bare"}) {
    EXPECT_EQ(text.find(left_out), std::string::npos) << left_out;
  }
  const std::string blocked = "[custom-mcp] A saved integration is blocked; edit it in Settings > Integrations";
  EXPECT_EQ(lines, (std::vector<std::string>{blocked, blocked}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "integration_changed");
  EXPECT_EQ(events[0].second, (json{{"integration_type", "mcp_http"}, {"action", "disabled"}, {"outcome", "failure"},
                                    {"failure_type", "insecure_url"}}));
  EXPECT_EQ(events[1].second["integration_type"], "mcp_stdio");
  EXPECT_EQ(events[1].second["failure_type"], "missing_configuration");

  // The same pairs again: silent. The same server blocked for the other reason: told once more.
  lines.clear();
  events.clear();
  ASSERT_TRUE(bootstrap());
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(events.empty());
  save_servers(json::array({{{"name", "boot-plain"}, {"transport", "http"}, {"url", "${env:NOPE}"}}}));
  ASSERT_TRUE(bootstrap());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["failure_type"], "missing_configuration");
}

TEST_F(BootstrapTest, AnUnreadableSavedListLeavesOnlyTheCustomServersOut) {
  bridge_port = 1;
  for (const std::string stored : {"not json", R"([{"name":"a"}])", R"([{"name":"a","transport":"HTTP"}])",
                                   R"([{"name":"a","name":"b","transport":"stdio"}])"}) {
    lines.clear();
    store->values[std::string(kCustomServersSecret)] = stored;
    ASSERT_TRUE(bootstrap()) << stored;
    EXPECT_EQ(lines, std::vector<std::string>{"codex::bootstrap: starting without custom MCP servers: Could not "
                                              "decode saved custom MCP configuration"})
        << stored;
    EXPECT_NE(config().find("[mcp_servers.tavrin]"), std::string::npos);
  }
  lines.clear();
  store->broken_reads = true;
  ASSERT_TRUE(bootstrap());
  EXPECT_EQ(lines, std::vector<std::string>{"codex::bootstrap: starting without custom MCP servers: Could not read "
                                            "a stored credential"});
}

TEST_F(BootstrapTest, StopsAtTheFirstFailingStep) {
  struct Case {
    std::string name;
    std::function<void(CodexHomeSources&)> breaks;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"signed_out",
       [](CodexHomeSources& s) { s.managed_home = []() -> Result<ManagedHome> { return fail("Sign in before accessing personal data"); }; },
       "Sign in before accessing personal data"},
      {"database",
       [](CodexHomeSources& s) {
         s.open_store = []() -> Task<Result<std::shared_ptr<const database::app::SecretStore>>> { co_return fail("locked"); };
       },
       "could not open the app database: locked"},
      {"own_path",
       [](CodexHomeSources& s) { s.own_executable = []() -> Result<fs::path> { return fail("could not resolve our own path: gone"); }; },
       "could not resolve our own path: gone"},
  };
  for (const auto& c : cases) {
    auto broken = sources();
    c.breaks(*broken);
    Status written = bootstrap(broken);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().what(), c.text) << c.name;
    EXPECT_FALSE(fs::exists(home / "config.toml")) << c.name;
  }
}

// The program's sources ask for the database at every run: an open that failed at start-up and succeeded
// later (another process held it, the key was not yet readable) fails only the runs before it.
TEST_F(BootstrapTest, AFailedDatabaseOpenFailsOnlyTheRunsBeforeTheDatabaseIsThere) {
  test::AppDatabaseProfile profile{"tester", "tavrin-bootstrap-db"};
  home = profile.root() / "data" / "Tavrin" / "profiles" / "u1" / "codex";
  auto opened = std::make_shared<database::app::OpenedAppDatabase>();
  opened->fill(fail("database is locked"));
  auto with = sources();
  with->open_store =
      default_codex_home_sources(
          database::app::app_database_source(std::shared_ptr<const database::app::OpenedAppDatabase>(opened)))
          .open_store;
  Status failed = bootstrap(with);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "could not open the app database: database is locked");
  EXPECT_FALSE(fs::exists(home / "config.toml"));

  auto database = profile.open();
  ASSERT_TRUE(database) << database.error().what();
  const database::app::AppSecretStore store_of_database(*database);
  const json servers = json::array({{{"name", "boot-db"}, {"transport", "stdio"}, {"command", "node"}}});
  ASSERT_TRUE(run_current_thread(store_of_database.set_secret(std::string(kCustomServersSecret), servers.dump())));
  opened->fill(*database);
  ASSERT_TRUE(bootstrap(with));
  EXPECT_NE(config().find("[mcp_servers.boot-db]"), std::string::npos) << config();
}

TEST(ParseEnvLines, ReadsTheStoredValues) {
  const PlaceholderValues values = parse_env_lines(
      "# comment\r\nexport  A = 1 \r\nB='x # y' # note\nC=\"it\"\nD=b#c\nE=b #c\nF=#x\nG='open\nH=x=y\n=nokey\n"
      "noequals\n\nI=1\nI=2\nK=b\u00a0#c\nJ=");
  const PlaceholderValues expected = {{"A", "1"},  {"B", "x # y"}, {"C", "it"},  {"D", "b#c"}, {"E", "b"}, {"F", "#x"},
                                      {"G", "'open"}, {"H", "x=y"}, {"I", "2"},  {"J", ""},    {"K", "b"}};
  EXPECT_EQ(values, expected);
}

TEST(ReadCustomMcpServer, KeepsEveryFieldAndDefaultsTheMissingOnes) {
  auto minimal = read_custom_mcp_servers(R"([{"name":"n","transport":"stdio","Name":"skipped","extra":{}}])");
  ASSERT_TRUE(minimal) << minimal.error().what();
  EXPECT_EQ(minimal->at(0), (CustomMcpServer{.name = "n"}));
  auto full = read_custom_mcp_servers(
      R"([{"name":"w","transport":"http","url":"","bearer_token_env":"T","headers":[{"key":"h","value":"v"}],)"
      R"("header_env_vars":[],"command":null,"args":["a"],"env":[{"key":"K","value":"1"},{"key":"K","value":"2"}],)"
      R"("env_passthrough":["P"],"cwd":null,"enabled":false}])");
  ASSERT_TRUE(full) << full.error().what();
  const CustomMcpServer& server = full->at(0);
  EXPECT_EQ(server.transport, CustomMcpTransport::Http);
  EXPECT_EQ(server.url, std::optional<std::string>(""));
  EXPECT_EQ(server.headers, (std::vector<KeyValue>{{"h", "v"}}));
  EXPECT_EQ(server.env.size(), 2u);
  EXPECT_FALSE(server.enabled);
  for (const char* bad : {R"([{"transport":"stdio"}])", R"([{"name":"n","transport":null}])",
                          R"([{"name":"n","transport":"stdio","headers":{"h":"v"}}])",
                          R"([{"name":"n","transport":"stdio","env":[{"key":"K"}]}])",
                          R"([{"name":"n","transport":"stdio","enabled":null}])", R"({"name":"n"})"}) {
    EXPECT_FALSE(read_custom_mcp_servers(bad)) << bad;
  }
}

// A command argument's server, with the keys its text gave twice: a field or a pair's member given twice is
// refused, a key that names no field is not.
TEST(ReadCustomMcpServer, AFieldGivenTwiceIsRefused) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"name":"a","transport":"stdio","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","transport":"stdio","enabled":true,"enabled":false})", "duplicate field `enabled`"},
      {R"({"name":"a","transport":"stdio","env":[{"key":"A","value":"1"},{"key":"B","key":"C","value":"2"}]})",
       "duplicate field `key`"},
      {R"({"name":"a","transport":"http","headers":[{"key":"h","value":"1","value":"2"}]})", "duplicate field `value`"},
      {R"({"name":"a","transport":"stdio","extra":1,"extra":2,"other":{"k":1,"k":2}})", "ok"},
      {R"({"name":"a","transport":"stdio","env":[{"key":"A","value":"1"},{"key":"B","value":"2","note":1,"note":2}]})",
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<RepeatedKey> repeated;
    auto parsed = parse_json_with_byte_arrays(c.text, "bytes", &repeated);
    ASSERT_TRUE(parsed) << parsed.error().what();
    auto server = read_custom_mcp_server(*parsed, repeated);
    EXPECT_EQ(server ? std::string("ok") : server.error().what(), c.outcome);
  }
}

// The reload against a live (fake) runtime in the state's slot.
class ReloadTest : public BootstrapTest {
 protected:
  ReloadTest() { runtime.start(1); }

  Runtime runtime;  // reads the client's pipes; stopped before the base puts the folders back
  std::shared_ptr<CodexRuntimeState> state = new_harness_state({temp.path(), temp.path()}, temp.path(), "key");
  std::optional<platform::ChildProcess> child;
  TaskHandle reader;

  void TearDown() override {
    auto slot = run_current_thread(state->app_server.lock());
    if (*slot) close_app_server_client(*(*slot)->client, "test over");
    slot->reset();
    if (child) (void)child->kill_group();
    reader.join_blocking();
  }
  void start(const json& script) {
    auto started = test_support::connect_fake_app_server(runtime.executor(), child, temp.path(), script);
    ASSERT_TRUE(started) << started.error().what();
    reader = started->reader;
    auto slot = run_current_thread(state->app_server.lock());
    *slot = AppServerHandle{.generation = "gen-1", .client = started->client};
  }
  Status reload() { return run_current_thread(reload_mcp_servers(sources(), state)); }
};

TEST_F(ReloadTest, RewritesTheHomeAndAsksTheLiveRuntime) {
  // No state, and a state without a connection: only the home is written.
  ASSERT_TRUE(run_current_thread(reload_mcp_servers(sources(), nullptr)));
  EXPECT_TRUE(fs::exists(home / "config.toml"));
  ASSERT_TRUE(reload());

  start(json::array({{{"expect", "config/mcpServer/reload"}, {"params", json::object()}, {"result", json::object()}},
                     {{"expect", "config/mcpServer/reload"}, {"error", {{"code", -32000}, {"message", "bad config"}}}},
                     {{"expect", "config/mcpServer/reload"}, {"reply", false}}}));
  fs::remove(home / "config.toml");
  ASSERT_TRUE(reload());
  EXPECT_TRUE(fs::exists(home / "config.toml"));

  Status refused = reload();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "could not reload Codex MCP servers: app-server error: bad config (code -32000)");

  state->timings.mcp_reload_wait = std::chrono::milliseconds(50);
  Status silent = reload();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().what(), "Codex did not confirm the MCP configuration reload.");
}

TEST_F(ReloadTest, SendsNothingWhenTheHomeCannotBeWrittenOrTheConnectionClosed) {
  start(json::array({{{"wait_eof", true}}}));
  auto broken = sources();
  broken->managed_home = []() -> Result<ManagedHome> { return fail("Account has not been initialized"); };
  Status refused = run_current_thread(reload_mcp_servers(broken, state));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Account has not been initialized");

  {
    auto slot = run_current_thread(state->app_server.lock());
    close_app_server_client(*(*slot)->client, "gone");
  }
  ASSERT_TRUE(reload());
  EXPECT_TRUE(test::fake_app_server_received(temp.path()).empty());
}

TEST(ReloadInTheApplication, IsANoOpWhileTheApplicationHasNoAgentRuntime) {
  platform::framework::AppBuilder builder{platform::framework::AppConfig{}};
  std::optional<platform::framework::Application> app;
  ASSERT_TRUE(platform::framework::testing::build_without_bridge(builder, app));
  EXPECT_TRUE(run_current_thread(reload_codex_mcp_servers(app->handle())));
}

TEST_F(BootstrapTest, AReloadWithoutARuntimeStillRewritesTheHomeOrSaysWhyNot) {
  Runtime runtime;  // the application's own threads, stopped before the folders are put back
  runtime.start(1);
  auto reload_in_app = [&runtime](std::shared_ptr<CodexHomeSources> with) {
    platform::framework::AppBuilder builder{platform::framework::AppConfig{}};
    builder.executor(runtime.executor());
    std::optional<platform::framework::Application> app;
    EXPECT_TRUE(platform::framework::testing::build_without_bridge(builder, app));
    app->handle().manage(std::move(with));
    return run_current_thread(reload_codex_mcp_servers(app->handle()));
  };
  ASSERT_TRUE(reload_in_app(sources()));
  EXPECT_TRUE(fs::exists(home / "config.toml"));

  auto signed_out = sources();
  signed_out->managed_home = []() -> Result<ManagedHome> { return fail("Sign in before accessing personal data"); };
  Status refused = reload_in_app(signed_out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Sign in before accessing personal data");
}

}  // namespace
}  // namespace tavrin::codex
