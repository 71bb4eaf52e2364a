#include "web/search.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"
#include "fakes/fake_search.hpp"
#include "web/search_results.hpp"
#include "support/loopback_port.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeHit;
using test::FakeReply;
using test::FakeSearch;

// The routing client's stand-in: records what the search asks and answers from its script.
struct CloudScript {
  std::optional<Result<json>> answer;  // none: the call never completes
  std::vector<std::pair<std::string, json>> calls;
};

Task<Result<json>> scripted_answer(std::shared_ptr<CloudScript> script, std::string operation, json body) {
  script->calls.emplace_back(std::move(operation), std::move(body));
  if (script->answer) co_return *script->answer;
  AsyncEvent never;
  Status woken = co_await never.wait();
  co_return fail(woken ? "answered" : woken.error().what());
}

CloudCompletion completion_of(std::shared_ptr<CloudScript> script) {
  return [script](std::string operation, json body) { return scripted_answer(script, std::move(operation), std::move(body)); };
}

std::shared_ptr<CloudScript> cloud_answering(Result<json> answer) {
  auto script = std::make_shared<CloudScript>();
  script->answer = std::move(answer);
  return script;
}

std::size_t entries_in(const std::string& text) {
  std::size_t entries = 0;
  for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 1)) ++entries;
  return entries;
}

// The search pointed at `fake`'s pages, trusting its certificate.
WebSearchNetwork network_of(const FakeSearch& fake) {
  return {.endpoints = search_endpoints(fake.html_url(), fake.lite_url()),
          .http = HttpEnvironment{.extra_ca_file = fake.ca_file()}};
}

class WebSearch : public ::testing::Test {
 protected:
  Result<std::string> search(json arguments, const std::shared_ptr<CloudScript>& cloud) {
    return search_on(fake_, std::move(arguments), cloud);
  }
  Result<std::string> search_on(const FakeSearch& fake, json arguments, const std::shared_ptr<CloudScript>& cloud) {
    return run_current_thread(run_web_search(std::move(arguments), completion_of(cloud), timings_, network_of(fake)));
  }
  // A cloud step that never answers, cut by a short deadline: the reason is "request timed out".
  std::shared_ptr<CloudScript> silent_cloud() {
    timings_.cloud_deadline = 1ms;
    return std::make_shared<CloudScript>();
  }

  FakeSearch fake_{FakeSearch::Environment::leave_alone};
  WebSearchTimings timings_{.cloud_deadline = 10s, .request_timeout = 10s, .retry_backoff = 1ms, .max_jitter = 0ms};
};

TEST_F(WebSearch, ArgumentsAreCheckedBeforeAnythingIsAsked) {
  const struct {
    json arguments;
    const char* error;
  } cases[] = {
      {json::object(), "missing 'query'"},
      {{{"query", 5}}, "missing 'query'"},
      {{{"query", nullptr}, {"count", 3}}, "missing 'query'"},
      {json::array({"query"}), "missing 'query'"},
      {"query", "missing 'query'"},
      {{{"query", " \t\u3000\n "}}, "empty search query"},
  };
  auto cloud = cloud_answering(test::citation_message(test::sample_hits(1)));
  for (const auto& c : cases) {
    Result<std::string> result = search(c.arguments, cloud);
    ASSERT_FALSE(result) << c.arguments.dump();
    EXPECT_EQ(result.error().what(), c.error) << c.arguments.dump();
  }
  EXPECT_TRUE(cloud->calls.empty());
  EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(WebSearch, CountIsClampedAndSentToTheCloud) {
  const struct {
    std::optional<json> count;
    int wanted;
  } cases[] = {
      {std::nullopt, 5}, {0, 1}, {1, 1}, {7, 7}, {10, 10}, {11, 10}, {std::uint64_t(-1), 10},
      {-3, 5},           {2.5, 5}, {3.0, 5}, {"3", 5}, {nullptr, 5}, {true, 5},
  };
  for (const auto& c : cases) {
    const std::string label = c.count ? c.count->dump() : "missing";
    auto cloud = cloud_answering(test::citation_message(test::sample_hits(12)));
    json arguments = {{"query", "  two words\t"}};
    if (c.count) arguments["count"] = *c.count;
    Result<std::string> result = search(arguments, cloud);
    ASSERT_TRUE(result) << label << ": " << result.error().what();
    EXPECT_EQ(entries_in(*result), static_cast<std::size_t>(c.wanted)) << label;
    EXPECT_TRUE(result->starts_with("Web search results for \"two words\" (via OpenRouter):\n\n1. Title 1\n")) << label;
    ASSERT_EQ(cloud->calls.size(), 1u) << label;
    EXPECT_EQ(cloud->calls[0].first, "web-search");
    const json expected = {
        {"model", "tavrin:auto"},
        {"messages", json::array({{{"role", "user"},
                                   {"content", "Search the web for: two words\n\nReturn the most relevant, current results."}}})},
        {"plugins", json::array({{{"id", "web"}, {"max_results", c.wanted}}})}};
    EXPECT_EQ(cloud->calls[0].second, expected) << label;
    EXPECT_TRUE(cloud->calls[0].second["plugins"][0]["max_results"].is_number_integer());
  }
  EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(WebSearch, CloudAnswersWithCitationsOrContent) {
  json two = test::citation_message({{"A", "https://a.example/", "snippet a"}, {"B", "https://b.example/", "snippet b"}},
                                    "ignored beside citations");
  Result<std::string> cited = search({{"query", "q"}, {"count", 1}}, cloud_answering(two));
  ASSERT_TRUE(cited) << cited.error().what();
  EXPECT_EQ(*cited, "Web search results for \"q\" (via OpenRouter):\n\n1. A\n   https://a.example/\n   snippet a");

  json content_only = {{"role", "assistant"}, {"content", "  The answer is 42.\n\n  * not reformatted *  \n"}};
  Result<std::string> answered = search({{"query", "q"}}, cloud_answering(content_only));
  ASSERT_TRUE(answered) << answered.error().what();
  EXPECT_EQ(*answered, "Web search results for \"q\" (via OpenRouter):\n\nThe answer is 42.\n\n  * not reformatted *");
  EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(WebSearch, CloudFailuresFallBackWithTheirReason) {
  fake_.html({{.body = test::html_results_page(test::sample_hits(3))}});
  const struct {
    const char* name;
    std::optional<Result<json>> answer;
    std::string reason;
  } cases[] = {
      {"empty content", json{{"role", "assistant"}, {"content", ""}}, "empty response"},
      {"white space", json{{"content", " \n "}}, "empty response"},
      {"content not text", json{{"content", 5}}, "empty response"},
      {"no usable citation", json{{"annotations", json::array({json{{"url_citation", {{"url", ""}}}}})}}, "empty response"},
      {"unconfirmed", Result<json>(fail("Cloud request unconfirmed. Check your connection.")),
       "Cloud request unconfirmed. Check your connection."},
      {"backend failure", Result<json>(fail("upstream closed the connection (after 12s)")),
       "upstream closed the connection (after 12s)"},
      {"no answer in time", std::nullopt, "request timed out"},
  };
  for (const auto& c : cases) {
    auto cloud = std::make_shared<CloudScript>();
    cloud->answer = c.answer;
    timings_.cloud_deadline = c.answer ? 10s : 1ms;
    Result<std::string> result = search({{"query", "q"}, {"count", 1}}, cloud);
    ASSERT_TRUE(result) << c.name << ": " << result.error().what();
    EXPECT_EQ(*result, "OpenRouter search unavailable (" + c.reason +
                           "); used DuckDuckGo.\n\nWeb search results for \"q\" (via DuckDuckGo):\n\n"
                           "1. Title 1\n   https://site1.example/page?id=1\n   Snippet 1")
        << c.name;
  }
  EXPECT_TRUE(fake_.requests("/lite/").empty());
}

TEST_F(WebSearch, EndpointsRetryOnlyWhatMayPass) {
  const std::string results = test::html_results_page(test::sample_hits(2));
  const std::string lite = test::lite_results_page(test::sample_hits(2));
  const std::string failed = "web search failed. OpenRouter: request timed out. DuckDuckGo: ";
  struct Case {
    const char* name;
    std::vector<FakeReply> html;
    std::vector<FakeReply> lite;
    std::size_t html_requests;
    std::size_t lite_requests;
    std::string outcome;  // the provider line of a success, or the whole failure text
  };
  const Case cases[] = {
      {"503 twice, then results", {{.status = 503}, {.status = 503}, {.body = results}}, {}, 3, 0, "(via DuckDuckGo)"},
      {"403 is not retried", {{.status = 403}}, {{.body = lite}}, 1, 1, "(via DuckDuckGo)"},
      {"a rate-limit page is not retried", {{.body = test::rate_limit_page()}}, {{.body = lite}}, 1, 1, "(via DuckDuckGo)"},
      {"500, 502, 503 use up the attempts",
       {{.status = 500}, {.status = 502}, {.status = 503}},
       {{.body = test::rate_limit_page()}},
       3,
       1,
       failed + "127.0.0.1: HTTP 503; localhost: no parseable results."},
      {"504 and 429 are not retried", {{.status = 504}}, {{.status = 429}}, 1, 1, failed + "127.0.0.1: HTTP 504; localhost: HTTP 429."},
      {"an empty page", {{.body = ""}}, {{.status = 200, .body = "<html></html>"}}, 1, 1,
       failed + "127.0.0.1: no parseable results; localhost: no parseable results."},
  };
  for (const Case& c : cases) {
    FakeSearch fake{FakeSearch::Environment::leave_alone};
    fake.html(c.html);
    fake.lite(c.lite);
    Result<std::string> result = search_on(fake, {{"query", "q"}}, silent_cloud());
    EXPECT_EQ(fake.requests("/html/").size(), c.html_requests) << c.name;
    EXPECT_EQ(fake.requests("/lite/").size(), c.lite_requests) << c.name;
    if (c.outcome.starts_with("(via")) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().what();
      EXPECT_TRUE(result->starts_with("OpenRouter search unavailable (request timed out); used DuckDuckGo.\n\n"
                                      "Web search results for \"q\" (via DuckDuckGo):\n\n1. Title 1\n"))
          << c.name << ": " << *result;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().what(), c.outcome) << c.name;
    }
  }
}

TEST_F(WebSearch, PagesAreAskedForLikeABrowser) {
  fake_.html({{.body = test::html_results_page(test::sample_hits(1))}});
  ASSERT_TRUE(search({{"query", "  two words & more\u00e9 "}}, silent_cloud()));
  const std::vector<test::RecordedRequest> sent = fake_.requests("/html/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/html/?q=two+words+%26+more%C3%A9");
  EXPECT_EQ(sent[0].header("user-agent"), std::string(kSearchUserAgent));
  EXPECT_EQ(sent[0].header("accept"), "text/html");
  std::size_t agents = 0;
  for (const auto& [name, value] : sent[0].headers) agents += name == "User-Agent" || name == "user-agent";
  EXPECT_EQ(agents, 1u);
}

TEST_F(WebSearch, BodiesAreReadAsUtf8WhateverTheirCharset) {
  std::string page = test::html_results_page({{"Caf\xe9 \xff title", "https://a.example/", ""}});
  fake_.html({{.headers = {{"Content-Type", "text/html; charset=iso-8859-1"}}, .body = page}});
  Result<std::string> result = search({{"query", "q"}}, silent_cloud());
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_NE(result->find("1. Caf\uFFFD \uFFFD title\n"), std::string::npos) << *result;
}

TEST_F(WebSearch, RedirectsAreFollowedOverHttpsOnly) {
  test::FakeHttpServer plain;
  const std::string port = std::to_string(fake_.server().port());
  fake_.server().on("GET", "/moved", FakeReply{.body = test::html_results_page(test::sample_hits(1))});
  fake_.html({{.status = 302, .headers = {{"Location", "https://127.0.0.1:" + port + "/moved"}}}});
  ASSERT_TRUE(search({{"query", "q"}}, silent_cloud()));
  EXPECT_EQ(fake_.requests("/moved").size(), 1u);

  FakeSearch downgraded{FakeSearch::Environment::leave_alone};
  downgraded.html({{.status = 301, .headers = {{"Location", plain.url("/html/")}}}});
  downgraded.lite({{.body = test::lite_results_page(test::sample_hits(1))}});
  Result<std::string> result = search_on(downgraded, {{"query", "q"}}, silent_cloud());
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(downgraded.requests("/lite/").size(), 1u);
  EXPECT_EQ(downgraded.requests("/html/").size(), 1u);
}

TEST_F(WebSearch, SlowAndUnreachableEndpointsAreRetried) {
  // Long enough for the answering endpoint's TLS handshake on a loaded machine (a sanitized build's can take
  // well over 50 ms there), short enough that the silent one's three attempts time out soon.
  timings_.request_timeout = 400ms;
  fake_.html({{.delay = 60s}});
  fake_.lite({{.body = test::lite_results_page(test::sample_hits(1))}});
  Result<std::string> result = search({{"query", "q"}}, silent_cloud());
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_TRUE(fake_.server().wait_for_requests(4));
  EXPECT_EQ(fake_.requests("/html/").size(), 3u);

  // The wording of a refused connection is the client's; it must read as worth another attempt.
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/html/";
  Result<std::string> refused = run_current_thread(fetch_search_page(closed, "q", timings_, HttpEnvironment{}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_retryable_search_error(refused.error().what())) << refused.error().what();
}

TEST_F(WebSearch, CancellationAbandonsTheRequestInFlight) {
  fake_.html({{.delay = 60s}});
  std::shared_ptr<CloudScript> cloud = silent_cloud();
  CancelToken cancel;
  std::thread canceller([&] {
    if (fake_.server().wait_for_requests(1)) cancel.cancel();
  });
  Result<std::string> result =
      run_current_thread(with_cancel(run_web_search({{"query", "q"}}, completion_of(cloud), timings_, network_of(fake_)), cancel));
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "cancelled");
  EXPECT_EQ(fake_.requests("/html/").size(), 1u);
  EXPECT_TRUE(fake_.requests("/lite/").empty());
}

TEST(SearchRetry, RetryableTextsAndBackOff) {
  const struct {
    const char* text;
    bool retryable;
  } cases[] = {
      {"HTTP 500", true},  {"HTTP 502", true},  {"HTTP 503", true},  {"HTTP 403", false},
      {"HTTP 429", false}, {"HTTP 504", false}, {"HTTP 404", false}, {"no parseable results", false},
      {"GET https://h: Operation TIMED OUT after 15000 milliseconds", true},
      {"read Timeout", true}, {"Connection reset by peer", true}, {"RESET", true},
      {"Network is unreachable", true}, {"anomaly detected", true}, {"requests came Too Quickly", true},
      // Unicode lower-casing: the Kelvin sign reads as "k".
      {"too quic\u212Aly", true},
      {"port 15030 closed", true},  // "503" inside a longer number counts
      {"TLS handshake failed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_search_error(c.text), c.retryable) << c.text;

  const WebSearchTimings defaults;
  EXPECT_EQ(search_retry_delay(0, defaults, 0ms), 250ms);
  EXPECT_EQ(search_retry_delay(1, defaults, 0ms), 500ms);
  EXPECT_EQ(search_retry_delay(1, defaults, 119ms), 619ms);
}

TEST(SearchEndpoints, BuiltInPagesUnlessReplaced) {
  const std::vector<SearchEndpoint> endpoints = search_endpoints();
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0].url, "https://" + endpoints[0].label + "/html/");
  EXPECT_EQ(endpoints[1].url, "https://" + endpoints[1].label + "/lite/");
  EXPECT_TRUE(endpoints[0].label.ends_with(search_service_domain())) << endpoints[0].label;
  EXPECT_TRUE(endpoints[1].label.ends_with(search_service_domain())) << endpoints[1].label;
  const std::vector<SearchEndpoint> replaced = search_endpoints("", "https://Search.Example:8443/lite/");
  EXPECT_EQ(replaced.at(0).url, endpoints[0].url);
  EXPECT_EQ(replaced.at(1).label, "Search.Example");
}

// In a process of its own, which no other thread shares as the variables are set: the program's search goes where
// they say, trusting the file they name.
TEST(SearchEndpointsDeathTest, TheProgramTakesItsStandInsFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::ScopedEnv html("TAVRIN_SEARCH_HTML_URL", "https://127.0.0.1:9/html/");
        test::ScopedEnv lite("TAVRIN_SEARCH_LITE_URL", "");
        test::ScopedEnv ca("TAVRIN_EXTRA_CA_FILE", "/tmp/search-ca.pem");
        const WebSearchNetwork network = search_network_from_environment(nullptr);
        const bool pointed = network.endpoints.at(0).url == "https://127.0.0.1:9/html/" &&
                             network.endpoints.at(1).url == search_endpoints().at(1).url && network.http &&
                             network.http->extra_ca_file == "/tmp/search-ca.pem";
        std::exit(pointed && !::testing::Test::HasFailure() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SecureClientPreset, RefusesPlainHttpBeforeConnecting) {
  const HttpClientConfig preset = no_redirect_http_client_builder();
  EXPECT_TRUE(preset.https_only);
  EXPECT_FALSE(preset.follow_redirects);
  EXPECT_EQ(preset.min_tls, TlsVersion::v1_2);

  test::FakeHttpServer plain;
  plain.on("GET", "/", FakeReply{.body = "plain"});
  Result<HttpClient> client = HttpClient::create(preset);
  ASSERT_TRUE(client) << client.error().what();
  Result<HttpClientResponse> response = client->send_blocking(HttpClientRequest("GET", plain.url("/")));
  EXPECT_FALSE(response);
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace tavrin::web
