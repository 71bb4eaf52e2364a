// A loopback stand-in for the services the web search reads, written from their wire formats, all over HTTPS on
// 127.0.0.1: DuckDuckGo's HTML result page (GET /html/?q=...), its lite result page (GET /lite/?q=..., reached
// as "localhost" so that failure texts tell the two apart) and the routing server's internal completion route
// (POST /internal/completion/web-search, answered [message, usage]). While it lives, the search endpoints point at
// it (TAVRIN_SEARCH_HTML_URL, TAVRIN_SEARCH_LITE_URL) and every HTTP client trusts its certificate
// (TAVRIN_EXTRA_CA_FILE), unless it is made to leave the environment alone for a test that hands its addresses
// and certificate to the search itself.
//
//   test::FakeSearch search;
//   search.html({{.status = 503}, {.body = test::html_results_page(hits)}});
//   ... run the search ...
//   EXPECT_EQ(search.requests("/html/").size(), 2u);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::test {

struct FakeHit {
  std::string title;
  std::string url;
  std::string snippet{};
};

// Hits "Title <n>", "https://site<n>.example/page?id=<n>", "Snippet <n>" for n from 1 to `count`.
std::vector<FakeHit> sample_hits(int count);

// DuckDuckGo's HTML layout: one div.result block per hit, the title anchor and the snippet linking through the
// service's redirect path (//duckduckgo.com/l/?uddg=<target>&rut=...), among the page's own navigation links.
std::string html_results_page(const std::vector<FakeHit>& hits);
// The lite layout: a table of result links without result blocks, snippets in cells of their own.
std::string lite_results_page(const std::vector<FakeHit>& hits);
// The page served to clients it takes for robots: answered 200, a challenge form and the service's own links only.
std::string rate_limit_page();

// A chat-completion reply message carrying `hits` as url_citation annotations.
nlohmann::json citation_message(const std::vector<FakeHit>& hits, const std::string& content = "");
// The internal completion route's success body for `message`.
std::string completion_reply(const nlohmann::json& message);
// A chat-completion reply message whose one tool call (id "call-1") calls `name` with `arguments`.
nlohmann::json tool_call_message(const std::string& name, const nlohmann::json& arguments);

class FakeSearch {
 public:
  enum class Environment { point_here, leave_alone };
  explicit FakeSearch(Environment environment = Environment::point_here);

  // Scripted answers of an endpoint, given in turn, the last one repeating; unscripted requests get 404.
  void html(std::vector<FakeReply> replies);
  void lite(std::vector<FakeReply> replies);
  void completion(std::vector<FakeReply> replies);

  // The requests that reached `path` ("/html/", "/lite/", "/internal/completion/web-search"), in order.
  std::vector<RecordedRequest> requests(const std::string& path) const;

  static constexpr const char* kHtmlLabel = "127.0.0.1";
  static constexpr const char* kLiteLabel = "localhost";
  std::string html_url() const;
  std::string lite_url() const;
  // The PEM file of its certificate.
  std::string ca_file() const;
  FakeHttpServer& server() { return server_; }

 private:
  FakeHttpServer server_{{.tls = true}};
  TempDir folder_{"tavrin-fake-search"};
  std::unique_ptr<ScopedEnv> ca_;
  std::unique_ptr<ScopedEnv> html_endpoint_;
  std::unique_ptr<ScopedEnv> lite_endpoint_;
};

}  // namespace tavrin::test
