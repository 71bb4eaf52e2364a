// The web_search tool as the agent's MCP server process runs it: the cloud step over the routing client of a
// helper process (loopback HTTPS to the desktop's routing server, here the search fake's completion route), the
// DuckDuckGo fallback on the fake's result pages.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_search.hpp"
#include "mcp/web_tools.hpp"
#include "models/routing/completion.hpp"
#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::ScopedEnv;

class WebSearchTool : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)platform::set_account_context("search-tool-test");
    auto account = platform::current_account_id();
    ASSERT_TRUE(account) << account.error().what();
    account_ = *account;
  }

  // A helper reads no road: the desktop's routing server routes its completions.
  ToolOutcome call(json arguments) {
    models::routing::CompletionRoad road{
        .helper = models::routing::HelperRouter{fake_.server().certificate_pem(), "helper-key", fake_.server().port()}};
    web::WebSearchNetwork network{.endpoints = web::search_endpoints(fake_.html_url(), fake_.lite_url()),
                                  .http = HttpEnvironment{.extra_ca_file = fake_.ca_file()}};
    return run_current_thread(web_search_tool(std::move(road), std::move(arguments), std::move(network)));
  }

  test::TempDir home_{"tavrin-search-tool"};
  ScopedEnv data_{"XDG_DATA_HOME", (home_ / "data").string()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (home_ / "config").string()};
  test::FakeSearch fake_{test::FakeSearch::Environment::leave_alone};
  std::string account_;
};

TEST_F(WebSearchTool, CitationsFromTheRoutingServer) {
  fake_.completion({{.body = test::completion_reply(test::citation_message(
                         {{"Docs", "https://docs.example/a", "The docs."}, {"Blog", "https://blog.example/b", ""}}))}});
  ToolOutcome outcome = call({{"query", " routing docs "}, {"count", 2}});
  ASSERT_TRUE(outcome) << outcome.error().what();
  ASSERT_TRUE(outcome->is_string());
  EXPECT_EQ(outcome->get<std::string>(),
            "Web search results for \"routing docs\" (via OpenRouter):\n\n1. Docs\n   https://docs.example/a\n   The docs."
            "\n\n2. Blog\n   https://blog.example/b");

  const auto sent = fake_.requests("/internal/completion/web-search");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer helper-key");
  EXPECT_EQ(sent[0].header("x-tavrin-account"), account_);
  // The routing server takes the operation only in its one exact shape.
  EXPECT_TRUE(models::routing::internal_completion_body_allowed("web-search", json::parse(sent[0].body))) << sent[0].body;
  EXPECT_TRUE(fake_.requests("/html/").empty());
}

TEST_F(WebSearchTool, RefusedCloudFallsBackAndFailuresStayText) {
  fake_.completion({{.status = 403, .body = R"({"error":{"message":"Web search needs a Tavrin plan"}})"}});
  fake_.html({{.status = 403}});
  fake_.lite({{.body = test::lite_results_page({{"Lite hit", "https://lite.example/", ""}})}});
  ToolOutcome outcome = call({{"query", "q"}});
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->get<std::string>(),
            "OpenRouter search unavailable (Web search needs a Tavrin plan); used DuckDuckGo.\n\n"
            "Web search results for \"q\" (via DuckDuckGo):\n\n1. Lite hit\n   https://lite.example/");

  fake_.lite({{.status = 404}});
  ToolOutcome failed = call({{"query", "q"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(),
            "web search failed. OpenRouter: Web search needs a Tavrin plan. DuckDuckGo: 127.0.0.1: HTTP 403; "
            "localhost: HTTP 404.");

  ToolOutcome missing = call(json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "missing 'query'");
}

}  // namespace
}  // namespace tavrin::mcp
