#include "fakes/fake_search.hpp"

#include <fstream>

#include "core/encoding.hpp"

namespace tavrin::test {
namespace {

std::string escape_html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The service's redirect link to `target`, as its pages write it (the ampersand escaped in the attribute).
std::string redirect_link(const std::string& target) {
  return "//duckduckgo.com/l/?uddg=" + url_encode(target) + "&amp;rut=5f2a1c";
}

}  // namespace

std::vector<FakeHit> sample_hits(int count) {
  std::vector<FakeHit> hits;
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    hits.push_back({"Title " + n, "https://site" + n + ".example/page?id=" + n, "Snippet " + n});
  }
  return hits;
}

std::string html_results_page(const std::vector<FakeHit>& hits) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en-US\"><head><meta charset=\"UTF-8\"><title>results at DuckDuckGo</title></head>\n"
      "<body class=\"body--html\"><div class=\"header__form\"><a class=\"header__logo-wrap\" href=\"/html/\">"
      "DuckDuckGo</a><a href=\"https://duckduckgo.com/settings\">Settings</a></div>\n"
      "<div class=\"serp__results\"><div id=\"links\" class=\"results\">\n";
  for (const FakeHit& hit : hits) {
    const std::string link = redirect_link(hit.url);
    page += "<div class=\"result results_links results_links_deep web-result \">\n"
            "  <div class=\"links_main links_deep result__body\">\n"
            "    <h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" href=\"" + link + "\">" +
            escape_html(hit.title) + "</a></h2>\n"
            "    <div class=\"result__extras\"><a class=\"result__url\" href=\"" + link + "\">" + escape_html(hit.url) +
            "</a></div>\n";
    if (!hit.snippet.empty()) {
      page += "    <a class=\"result__snippet\" href=\"" + link + "\">" + escape_html(hit.snippet) + "</a>\n";
    }
    page += "  </div>\n</div>\n";
  }
  page += "<div class=\"nav-link\"><form action=\"/html/\" method=\"post\"><input type=\"submit\" value=\"Next\">"
          "</form></div>\n</div></div></body></html>\n";
  return page;
}

std::string lite_results_page(const std::vector<FakeHit>& hits) {
  std::string page =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head><title>DuckDuckGo</title></head>"
      "<body><form action=\"/lite/\" method=\"post\"><input name=\"q\"></form>\n<table border=\"0\">\n";
  int number = 0;
  for (const FakeHit& hit : hits) {
    page += "<tr><td valign=\"top\">" + std::to_string(++number) + ".&nbsp;</td><td><a rel=\"nofollow\" href=\"" +
            redirect_link(hit.url) + "\" class='result-link'>" + escape_html(hit.title) + "</a></td></tr>\n"
            "<tr><td>&nbsp;&nbsp;&nbsp;</td><td class='result-snippet'>" + escape_html(hit.snippet) + "</td></tr>\n"
            "<tr><td>&nbsp;&nbsp;&nbsp;</td><td><span class='link-text'>" + escape_html(hit.url) + "</span></td></tr>\n";
  }
  page += "</table>\n<a href=\"/lite/?q=next&amp;s=30\">Next Page &gt;</a>"
          "<a href=\"https://duckduckgo.com/about\">About</a></body></html>\n";
  return page;
}

std::string rate_limit_page() {
  return "<!DOCTYPE html><html><head><title>DuckDuckGo</title></head><body>\n"
         "<div class=\"anomaly-modal__mask\"><div class=\"anomaly-modal__modal\" data-testid=\"anomaly-modal\">\n"
         "<div class=\"anomaly-modal__title\">Unfortunately, bots use DuckDuckGo too.</div>\n"
         "<div class=\"anomaly-modal__description\">Please complete the following challenge to confirm this search "
         "was made by a human.</div>\n"
         "<form id=\"challenge-form\" action=\"//duckduckgo.com/anomaly.js?sv=html&amp;cc=sre\" method=\"POST\">"
         "<div class=\"anomaly-modal__images\"><img src=\"../assets/anomaly/images/challenge/1.jpg\"></div>"
         "<button type=\"submit\">Submit</button></form>\n"
         "<a href=\"https://duckduckgo.com/duckduckgo-help-pages/\">Learn more</a>"
         "<a href=\"/html/\">Try again</a></div></div></body></html>\n";
}

nlohmann::json citation_message(const std::vector<FakeHit>& hits, const std::string& content) {
  nlohmann::json annotations = nlohmann::json::array();
  for (const FakeHit& hit : hits) {
    annotations.push_back({{"type", "url_citation"},
                           {"url_citation", {{"url", hit.url}, {"title", hit.title}, {"content", hit.snippet}}}});
  }
  return {{"role", "assistant"}, {"content", content}, {"annotations", std::move(annotations)}};
}

std::string completion_reply(const nlohmann::json& message) {
  const nlohmann::json usage = {{"input", 12}, {"cached_input", 0}, {"output", 34}, {"reasoning_output", 0},
                                {"model", "cloud-search"}};
  return nlohmann::json::array({message, usage}).dump();
}

nlohmann::json tool_call_message(const std::string& name, const nlohmann::json& arguments) {
  return nlohmann::json{
      {"role", "assistant"},
      {"content", nullptr},
      {"tool_calls", nlohmann::json::array({nlohmann::json{{"id", "call-1"},
                                                           {"type", "function"},
                                                           {"function", {{"name", name}, {"arguments", arguments.dump()}}}}})}};
}

FakeSearch::FakeSearch(Environment environment) {
  std::ofstream(ca_file(), std::ios::binary) << server_.certificate_pem();
  if (environment == Environment::leave_alone) return;
  ca_ = std::make_unique<ScopedEnv>("TAVRIN_EXTRA_CA_FILE", ca_file());
  html_endpoint_ = std::make_unique<ScopedEnv>("TAVRIN_SEARCH_HTML_URL", html_url());
  lite_endpoint_ = std::make_unique<ScopedEnv>("TAVRIN_SEARCH_LITE_URL", lite_url());
}

std::string FakeSearch::ca_file() const { return (folder_ / "search-ca.pem").string(); }

void FakeSearch::html(std::vector<FakeReply> replies) {
  for (FakeReply& reply : replies) server_.on("GET", "/html/", std::move(reply));
}

void FakeSearch::lite(std::vector<FakeReply> replies) {
  for (FakeReply& reply : replies) server_.on("GET", "/lite/", std::move(reply));
}

void FakeSearch::completion(std::vector<FakeReply> replies) {
  for (FakeReply& reply : replies) server_.on("POST", "/internal/completion/web-search", std::move(reply));
}

std::vector<RecordedRequest> FakeSearch::requests(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : server_.requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

std::string FakeSearch::html_url() const { return "https://127.0.0.1:" + std::to_string(server_.port()) + "/html/"; }
std::string FakeSearch::lite_url() const { return "https://localhost:" + std::to_string(server_.port()) + "/lite/"; }

}  // namespace tavrin::test
