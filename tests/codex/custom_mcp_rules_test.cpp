#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/custom_mcp_rules.hpp"
#include "core/runtime.hpp"
#include "support/memory_secret_store.hpp"

namespace tavrin::codex {
namespace {

CustomMcpServer read(const char* text) {
  auto server = read_custom_mcp_server(nlohmann::json::parse(text));
  EXPECT_TRUE(server) << text;
  return server.value_or(CustomMcpServer{});
}

TEST(ValidateCustomServer, FirstBrokenRuleIsReported) {
  struct Case {
    const char* server;
    const char* refusal;  // empty: accepted
  };
  const std::string name_rule =
      "': use 1 to 64 lowercase letters, digits, hyphens, or underscores, starting with a letter or digit";
  const Case cases[] = {
      {R"({"name":"9a_b-c","transport":"stdio","command":"x"})", ""},
      {R"({"name":"","transport":"stdio","command":"x"})", "Invalid server name ''"},
      {R"({"name":"Abc","transport":"stdio","command":"x"})", "Invalid server name 'Abc'"},
      {R"({"name":"-a","transport":"stdio","command":"x"})", "Invalid server name '-a'"},
      {R"({"name":" a","transport":"stdio","command":"x"})", "Invalid server name ' a'"},
      {R"({"name":"tavrin","transport":"stdio","command":"x"})", "'tavrin' is reserved for the built-in Tavrin tools"},
      {R"({"name":"tavrin-memory2","transport":"stdio","command":"x"})", ""},
      {R"({"name":"a","transport":"http","url":"https://x.example","bearer_token_env":" TOK"})",
       "Invalid bearer token environment variable name ' TOK'"},
      {R"({"name":"a","transport":"http","url":"https://x.example","bearer_token_env":""})", ""},
      {R"({"name":"a","transport":"http","url":"https://x.example","header_env_vars":[{"key":" ","value":"bad name"}]})", ""},
      {R"({"name":"a","transport":"http","url":"https://x.example","header_env_vars":[{"key":"X","value":"bad name"}]})",
       "Invalid environment variable name 'bad name' for header 'X'"},
      {R"({"name":"a","transport":"stdio","command":"x","env":[{"key":" A ","value":"1"},{"key":"1B","value":""}]})",
       "Invalid environment variable name '1B'"},
      // White space is trimmed in the Unicode sense: a no-break space around a name, or alone, is white space.
      {R"({"name":"a","transport":"stdio","command":"x","env":[{"key":"\u00a0A\u00a0","value":"1"},)"
       R"({"key":"\u00a0","value":""}],"env_passthrough":["\u3000"]})", ""},
      {R"({"name":"a","transport":"stdio","command":"\u00a0"})", "A command is required"},
      {R"({"name":"a","transport":"http"})", "Enter a valid URL"},
      {R"({"name":"a","transport":"http","url":"http://example.com"})",
       "URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address"},
      // The url is checked as entered: a placeholder may stand in its path, not for the whole of it.
      {R"({"name":"a","transport":"http","url":"${env:BASE}/mcp"})", "Enter a valid URL"},
      {R"({"name":"a","transport":"http","url":"https://x.example/${TENANT}/mcp"})", ""},
      {R"({"name":"a","transport":"http","url":"http://x.example/${TENANT}"})",
       "URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address"},
      {R"({"name":"a","transport":"http","url":"https://x.example","bearer_token_env":"T","headers":[{"key":"authorization","value":"v"}]})",
       "duplicate header \"authorization\" (the bearer token field also sets Authorization)"},
      {R"({"name":"a","transport":"http","url":"https://x.example","headers":[{"key":"X-A","value":""},{"key":" x-a ","value":""}]})",
       "duplicate header \"x-a\""},
      {R"({"name":"a","transport":"http","url":"https://x.example","env":[{"key":"A","value":""},{"key":"A","value":""}]})", ""},
      {R"({"name":"a","transport":"stdio","command":"  ","env":[{"key":"A","value":""},{"key":"A","value":""}]})",
       "A command is required"},
      {R"({"name":"a","transport":"stdio","command":"x","env":[{"key":"A","value":""},{"key":"a","value":""}]})", ""},
      {R"({"name":"a","transport":"stdio","command":"x","env":[{"key":"A","value":""},{"key":"A ","value":""}]})",
       "duplicate environment variable \"A\""},
      {R"({"name":"a","transport":"stdio","command":"x","env":[{"key":"A","value":""}],"env_passthrough":[" A"]})",
       "duplicate environment variable \"A\" (set as a value and passed through)"},
      {R"({"name":"a","transport":"stdio","command":"x","headers":[{"key":"H","value":""},{"key":"H","value":""}]})", ""},
      // Rule order: the name before the environment, the url before repeated headers.
      {R"({"name":"B","transport":"stdio","command":"x","env":[{"key":"1","value":""}]})", "Invalid server name 'B'"},
      {R"({"name":"a","transport":"http","url":"ftp://x","headers":[{"key":"H","value":""},{"key":"H","value":""}]})",
       "URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address"},
  };
  for (const Case& c : cases) {
    auto refusal = validate_custom_server(read(c.server));
    std::string expected = c.refusal;
    if (expected.starts_with("Invalid server name")) expected += name_rule.substr(1);
    EXPECT_EQ(refusal.value_or(""), expected) << c.server;
  }
  EXPECT_TRUE(validate_custom_server(read(
      (R"({"name":")" + std::string(64, 'a') + R"(","transport":"stdio","command":"x"})").c_str())) == std::nullopt);
  EXPECT_TRUE(validate_custom_server(read(
      (R"({"name":")" + std::string(65, 'a') + R"(","transport":"stdio","command":"x"})").c_str())));
}

TEST(InheritedEnvVar, AllowlistFoldsCaseAndTakesXdgPrefix) {
  for (const char* name : {"Path", "windir", "ProgramFiles(x86)", "xdg_config_home", "PATHEXT", "XDG_", "OS", "tmp"}) {
    EXPECT_TRUE(is_inherited_env_var(name)) << name;
  }
  for (const char* name : {"PATHS", "TEMP2", "USERDOMAIN_ROAMINGPROFILE", "OS2", "XDG", "HTTPS_PROXY", "CODEX_HOME",
                           "TAVRIN_ROUTER_KEY", "P\xc3\x84TH", "O"}) {
    EXPECT_FALSE(is_inherited_env_var(name)) << name;
  }
}

TEST(CustomServerJson, WritesTwelveKeysAndTheView) {
  const CustomMcpServer server = read(R"({"name":"a","transport":"stdio","Name":"x","url":""})");
  EXPECT_EQ(custom_mcp_server_json(server).dump(),
            R"({"name":"a","transport":"stdio","url":"","bearer_token_env":null,"headers":[],"header_env_vars":[],)"
            R"("command":null,"args":[],"env":[],"env_passthrough":[],"cwd":null,"enabled":true})");
  EXPECT_EQ(custom_mcp_server_view_json(server, std::string("insecure_url")).back(), "insecure_url");
  EXPECT_TRUE(custom_mcp_server_view_json(server, std::nullopt).back().is_null());
}

TEST(CustomServerLists, HeadersAndEnvironmentBeforeExpansion) {
  const CustomMcpServer server = read(
      R"({"name":"a","transport":"http","bearer_token_env":"TOK","headers":[{"key":" ","value":"x"},{"key":"X-A","value":"v"}],)"
      R"("header_env_vars":[{"key":"X-B","value":" KEY "}],"env":[{"key":"","value":"z"},{"key":"A","value":"${T}"}],)"
      R"("env_passthrough":[" B ",""]})");
  EXPECT_EQ(custom_server_headers(server),
            (HeaderPairs{{"Authorization", "Bearer ${TOK}"}, {"X-A", "v"}, {"X-B", "${KEY}"}}));
  EXPECT_EQ(custom_server_env(server), (HeaderPairs{{"A", "${T}"}, {"B", "${B}"}}));
}

TEST(ResolveRelayLaunch, ExpandsAndLeavesOutWhatCannotBeUsed) {
  const PlaceholderValues values{{"BASE", "https://mcp.example"}, {"TOK", "secret"}, {"REGION", "west"}};
  auto http = resolve_relay_launch(
      read(R"({"name":"a","transport":"http","url":" ${env:BASE}/mcp ","bearer_token_env":"NOPE",)"
           R"("headers":[{"key":"X-Key","value":"1"},{"key":"x-key","value":"${TOK}"},{"key":"X-Gone","value":"${NOPE}"}]})"),
      values);
  ASSERT_TRUE(http);
  const auto& launch = std::get<RelayHttpLaunch>(*http);
  EXPECT_EQ(launch.url, "https://mcp.example/mcp");
  EXPECT_EQ(launch.headers, (std::map<std::string, std::string>{{"X-Key", "1"}, {"x-key", "secret"}}));

  auto stdio = resolve_relay_launch(
      read(R"({"name":"Tavrin","transport":"stdio","command":" run-${REGION} ","args":["--region=${env:NOPE}","b"],)"
           R"("env":[{"key":"A","value":"${NOPE}"},{"key":"B","value":"${REGION}"}],"env_passthrough":["TOK","GONE"],"cwd":"  "})"),
      values);
  ASSERT_TRUE(stdio);
  const auto& child = std::get<RelayStdioLaunch>(*stdio);
  EXPECT_EQ(child.program, "run-west");
  EXPECT_EQ(child.args, (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(child.env, (std::map<std::string, std::string>{{"B", "west"}, {"TOK", "secret"}}));
  EXPECT_FALSE(child.cwd);

  for (const char* unusable : {R"({"name":"a","transport":"stdio","command":"x","enabled":false})",
                               R"({"name":"tavrin","transport":"stdio","command":"x"})",
                               R"({"name":"a","transport":"stdio","command":"x","cwd":"${workspaceFolder}"})",
                               R"({"name":"a","transport":"http","url":"${env:NOPE}/mcp"})",
                               R"({"name":"a","transport":"http","url":"http://example.com"})",
                               R"({"name":"a","transport":"http"})"}) {
    EXPECT_FALSE(resolve_relay_launch(read(unusable), values)) << unusable;
  }
}

TEST(CheckedMcpHeaders, RefusesWhatTheTransportOwnsAndBadBytes) {
  struct Case {
    HeaderPairs headers;
    const char* refusal;
  };
  const Case cases[] = {
      {{{"Accept", "x"}}, "Header accept is owned by the MCP transport"},
      {{{"MCP-Session-Id", "x"}}, "Header mcp-session-id is owned by the MCP transport"},
      {{{"Mcp-Param-X", "x"}}, "Header mcp-param-x is owned by the MCP transport"},
      {{{"X Key", "x"}}, "Invalid HTTP header name"},
      {{{"X-Key", "a\nb"}}, "Invalid value for header x-key"},
  };
  for (const Case& c : cases) {
    auto checked = checked_mcp_headers(c.headers);
    ASSERT_FALSE(checked) << c.refusal;
    EXPECT_EQ(checked.error().what(), c.refusal);
  }
  auto kept = checked_mcp_headers({{"X-Key", "1"}, {"x-key", "2\t\x80"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::map<std::string, std::string>{{"x-key", "2\t\x80"}}));
}

TEST(SaveCustomMcpServers, StoresCompactArrayThatLoadsBack) {
  test::MemorySecretStore store;
  const std::vector<CustomMcpServer> servers{read(R"({"name":"a","transport":"stdio","command":"x"})")};
  ASSERT_TRUE(run_current_thread(save_custom_mcp_servers(store, servers)));
  EXPECT_TRUE(store.values.at("mcp.custom_servers").starts_with(R"([{"name":"a","transport":"stdio",)"));
  EXPECT_EQ(run_current_thread(load_custom_mcp_servers(store)).value(), servers);
  ASSERT_TRUE(run_current_thread(save_custom_mcp_servers(store, {})));
  EXPECT_EQ(store.values.at("mcp.custom_servers"), "[]");
  store.broken_writes = true;
  EXPECT_FALSE(run_current_thread(save_custom_mcp_servers(store, servers)));
  EXPECT_EQ(store.values.at("mcp.custom_servers"), "[]");
}

TEST(ExpandPlaceholders, TrimsNamesAndLeavesEmptyNameAlone) {
  const PlaceholderValues values{{"REGION", "west"}, {"EMPTY", ""}};
  struct Case {
    const char* text;
    const char* expanded;
    std::set<std::string> unresolved;
  };
  const Case cases[] = {
      {"${ pathSeparator }a${/}", "/a/", {}},
      {"${ env: REGION }-${REGION}", "west-west", {}},
      {"x${env:MISSING}y${MISSING}", "x${env:MISSING}y${MISSING}", {"MISSING", "env:MISSING"}},
      {"${EMPTY}${workspaceFolder}", "${EMPTY}${workspaceFolder}", {"EMPTY", "workspaceFolder"}},
      {"${}$${REGION}", "${}$west", {}},
      {"${${REGION}}", "${${REGION}}", {"${REGION"}},
  };
  for (const Case& c : cases) {
    auto out = expand_config_placeholders(c.text, values);
    EXPECT_EQ(out.text, c.expanded) << c.text;
    EXPECT_EQ(out.unresolved, c.unresolved) << c.text;
  }
}

}  // namespace
}  // namespace tavrin::codex
