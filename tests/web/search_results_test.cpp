#include "web/search_results.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_search.hpp"

namespace tavrin::web {
namespace {

using nlohmann::json;
using test::FakeHit;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::vector<std::string> urls_of(const std::vector<SearchResult>& results) {
  std::vector<std::string> urls;
  for (const SearchResult& result : results) urls.push_back(result.url);
  return urls;
}

TEST(SearchText, CutsSnippetsByCharacter) {
  const struct {
    std::string text;
    std::string truncated;
  } truncate_cases[] = {
      {repeat("a", 300), repeat("a", 300)},
      {repeat("a", 301), repeat("a", 300) + "\u2026"},
      // Counted and cut in characters: two-byte characters are never split.
      {repeat("\u00e9", 300), repeat("\u00e9", 300)},
      {repeat("\u00e9", 302), repeat("\u00e9", 300) + "\u2026"},
      {"", ""},
  };
  for (const auto& c : truncate_cases) EXPECT_EQ(truncate_snippet(c.text), c.truncated) << c.text.size();
}

TEST(CitationResults, ReadsUrlCitationsInOrderWithoutDuplicates) {
  const struct {
    const char* name;
    json message;
  } empty_cases[] = {
      {"annotations missing", {{"content", "x"}}},
      {"annotations an object", {{"annotations", {{"url_citation", {{"url", "https://a.example"}}}}}}},
      {"annotations a string", {{"annotations", "https://a.example"}}},
      {"message not an object", json::array()},
      {"unusable elements",
       {{"annotations", json::array({json{{"type", "url_citation"}, {"url", "https://a.example"}}, json{{"url_citation", {{"url", ""}}}},
                                     json{{"url_citation", {{"url", 7}}}}, json{{"url_citation", "https://a.example"}}, 5})}}},
  };
  for (const auto& c : empty_cases) EXPECT_TRUE(parse_citation_results(c.message, 5).empty()) << c.name;

  const json message = json::parse(R"({"annotations": [
      {"url_citation": {"url": "https://a.example/1", "title": "First", "content": "  spread \t over\n lines  "}},
      {"type": "ignored", "url_citation": {"url": "https://a.example/1", "title": "Duplicate"}},
      {"url_citation": {"url": "https://b.example/2", "title": ""}},
      {"url_citation": {"url": "https://c.example/3", "title": 5, "content": 9}},
      {"url_citation": {"url": "https://d.example/4", "title": "  Kept as given  "}}]})");
  std::vector<SearchResult> results = parse_citation_results(message, 10);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].title, "First");
  EXPECT_EQ(results[0].snippet, "spread over lines");
  EXPECT_EQ(results[1].title, "https://b.example/2");
  EXPECT_EQ(results[2].title, "https://c.example/3");
  EXPECT_EQ(results[2].snippet, "");
  EXPECT_EQ(results[3].title, "  Kept as given  ");

  const json long_content = {{"annotations", json::array({json{{"url_citation", {{"url", "https://a.example"}, {"content", repeat("w ", 400)}}}}})}};
  EXPECT_EQ(parse_citation_results(long_content, 1).at(0).snippet, repeat("w ", 150) + "\u2026");

  EXPECT_EQ(urls_of(parse_citation_results(test::citation_message(test::sample_hits(10)), 3)),
            (std::vector<std::string>{"https://site1.example/page?id=1", "https://site2.example/page?id=2",
                                      "https://site3.example/page?id=3"}));
}

TEST(ResultLink, KeepsOnlyOutsideHttpTargets) {
  const struct {
    const char* href;
    std::optional<std::string> target;
  } cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1%26c%3D2&rut=abc", "https://example.com/a?b=1&c=2"},
      {"https://duckduckgo.com/l/?uddg=http%3A%2F%2Fplain.example%2F", "http://plain.example/"},
      {"//duckduckgo.com/l/?uddg=https://a.example/x+y", "https://a.example/x y"},
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fc%2B%2B", "https://a.example/c++"},
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2F100%&rut=x", "https://a.example/100%"},
      {"//duckduckgo.com/l/?x=1&uddg=https%3A%2F%2Ffirst.example&uddg=https%3A%2F%2Fsecond.example",
       "https://first.example"},
      // The redirect's own host does not matter, but the target's scheme does.
      {"https://foreign.example/r?uddg=https%3A%2F%2Ftarget.example%2F", "https://target.example/"},
      {"https://foreign.example/r?uddg=javascript%3Aalert(1)", std::nullopt},
      {"//duckduckgo.com/l/?uddg=ftp%3A%2F%2Ffiles.example%2Fx", std::nullopt},
      {"//duckduckgo.com/l/?uddg=", std::nullopt},
      {"//duckduckgo.com/l/?uddg=HTTPS%3A%2F%2Fupper.example", std::nullopt},
      // Site-relative links, other schemes and capitals are dropped before anything else.
      {"/l/?uddg=https%3A%2F%2Fexample.com", std::nullopt},
      {"HTTPS://example.com/", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"#top", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"httpx://example.com/", std::nullopt},
      {"http:nothing", std::nullopt},
      // Outside links come back exactly as written; the service's own pages are no hits.
      {"https://example.com/Path?q=1&r=two#frag", "https://example.com/Path?q=1&r=two#frag"},
      {"//example.org/x", "https://example.org/x"},
      {"http://example.net", "http://example.net"},
      {"https://duckduckgo.com/about", std::nullopt},
      {"https://help.DuckDuckGo.com/", std::nullopt},
      {"https://notduckduckgo.com/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_result_link(c.href), c.target) << c.href;
}

TEST(HtmlResults, ResultBlocksFirstThenAnchors) {
  // Result blocks give titles and snippets, at most `max` of them.
  std::vector<FakeHit> hits = test::sample_hits(10);
  hits[1].snippet = "  a <b>bold</b>\n snippet  ";
  hits[2].snippet = "";
  std::vector<SearchResult> blocks = parse_html_search_results(test::html_results_page(hits), 3);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].title, "Title 1");
  EXPECT_EQ(blocks[0].url, "https://site1.example/page?id=1");
  EXPECT_EQ(blocks[0].snippet, "Snippet 1");
  EXPECT_EQ(blocks[1].snippet, "a <b>bold</b> snippet");
  EXPECT_EQ(blocks[2].snippet, "");

  // Nested markup in the page counts as its text.
  const std::string marked =
      "<div class=\"result\"><a class=\"result__a\" href=\"https://a.example/\">An <b>important</b>\n page</a>"
      "<div class=\"result__snippet\">Some <em>nested</em> words</div></div>";
  std::vector<SearchResult> marked_results = parse_html_search_results(marked, 5);
  ASSERT_EQ(marked_results.size(), 1u);
  EXPECT_EQ(marked_results[0].title, "An important page");
  EXPECT_EQ(marked_results[0].snippet, "Some nested words");

  // The lite layout has no blocks: its result links, without snippets, and none of its own links.
  std::vector<SearchResult> lite = parse_html_search_results(test::lite_results_page(test::sample_hits(2)), 5);
  ASSERT_EQ(lite.size(), 2u);
  EXPECT_EQ(lite[0].title, "Title 1");
  EXPECT_EQ(lite[1].url, "https://site2.example/page?id=2");
  EXPECT_EQ(lite[1].snippet, "");

  EXPECT_TRUE(parse_html_search_results(test::rate_limit_page(), 5).empty());
  EXPECT_TRUE(parse_html_search_results("", 5).empty());
  EXPECT_TRUE(parse_html_search_results("<html><body><a href=\"https://a.example\">", 5).empty());
  EXPECT_EQ(parse_html_search_results("<p><a href=\"https://a.example\">unclosed <b>markup", 5).at(0).title,
            "unclosed markup");
}

// Half a million unclosed tags (3 MB, well under the page cap): the page is read and let go without
// one call per level, which would run out of stack.
TEST(HtmlResults, ADeeplyNestedPageIsReadWithoutExhaustingTheStack) {
  const std::string page = repeat("<span>", 500'000) +
                           "<div class=\"result\"><a class=\"result__a\" href=\"https://deep.example/\">Deep</a>"
                           "<div class=\"result__snippet\">At the bottom</div></div>";
  std::vector<SearchResult> results = parse_html_search_results(page, 5);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].url, "https://deep.example/");
  EXPECT_EQ(results[0].title, "Deep");
  EXPECT_EQ(results[0].snippet, "At the bottom");
}

// The parser looks through its open elements at every block, so these pages would hold it for many minutes:
// they are judged before parsing and give no results.
TEST(HtmlResults, APageNestedTooDeepForTheParserGivesNoResults) {
  const std::string result =
      "<div class=\"result\"><a class=\"result__a\" href=\"https://deep.example/\">Deep</a></div>";
  const std::string pages[] = {
      repeat("<div>", 8 * 1024 * 1024 / 5) + result,                         // 8 MiB of nested blocks
      repeat("<span>", 100'000) + repeat("<div></div>", 100'000) + result,  // blocks far down
      repeat("<section><span></div>", 200'000) + result,                   // end tags that close nothing
      repeat("<b>", 500'000) + result,                                       // formatting looked for at each tag
      repeat("<span>", 100'000) + "<i>" + repeat("text ", 100'000) + result,  // and at each character
  };
  for (const std::string& page : pages) EXPECT_TRUE(parse_html_search_results(page, 5).empty()) << page.substr(0, 40);

  // Depth the browser would not build is read as usual: markup in comments, scripts and attribute values,
  // elements that close their kind, empty elements, and an end tag closing what lies open inside it.
  const std::string shallow_pages[] = {
      "<!--" + repeat("<div>", 100'000) + "--><script>var s = '" + repeat("<div>", 100'000) +
          "';</script><p title=\"" + repeat("<div>", 100'000) + "\">" + result,
      repeat("<p>one<p>two<br><img src=x><input><ul><li>a<li>b</ul><dl><dt>c<dd>d</dl><select><option>e<option>f"
             "</select><table><tr><td>g<td>h<tr><th>i</table><h2>j<h3>k",
             5'000) +
          result,
      repeat("<div><span><i>open</div>", 20'000) + repeat("<b>bold</b> ", 20'000) + result,
      repeat("<svg><path d=\"M0 0\"/><g><circle r=\"1\"/></g></svg>", 20'000) + result,
      "<i>" + repeat("<span>", 100'000) + repeat("text ", 100'000) + result,
  };
  for (const std::string& page : shallow_pages) {
    std::vector<SearchResult> results = parse_html_search_results(page, 5);
    ASSERT_EQ(results.size(), 1u) << page.substr(0, 40);
    EXPECT_EQ(results[0].url, "https://deep.example/");
  }
}

TEST(HtmlResults, AFailedBlockStillClaimsItsUrl) {
  const std::string page =
      "<div class=\"web-result\"><a class=\"result__a\" href=\"https://same.example/\"> \n </a></div>"
      "<div class=\"result\"><a class=\"result__a\" href=\"https://same.example/\">Same again</a></div>"
      "<div class=\"result\"><a class=\"result__url\" href=\"https://other.example/\">No title anchor</a></div>"
      "<div class=\"result\"><a class=\"result__a\" href=\"/relative\">Relative</a></div>"
      "<p><a href=\"https://same.example/\">Same as a link</a><a href=\"https://free.example/\">Free link</a>"
      "<a href=\"https://other.example/\">Other</a><a href=\"https://empty.example/\"></a></p>";
  // Every block fails, so the page's links are read, and the URL the blank block saw stays taken.
  std::vector<SearchResult> results = parse_html_search_results(page, 5);
  EXPECT_EQ(urls_of(results), (std::vector<std::string>{"https://other.example/", "https://free.example/"}));
  EXPECT_EQ(results[0].title, "No title anchor");
  EXPECT_EQ(parse_html_search_results(page, 1).size(), 1u);
}

TEST(SearchResultText, HeaderEntriesAndPreface) {
  const std::vector<SearchResult> two = {{"First title", "https://a.example/1", "First snippet"},
                                         {"Second title", "https://b.example/2", ""}};
  EXPECT_EQ(format_search_results("rust \"async\"", "DuckDuckGo", two, std::nullopt),
            "Web search results for \"rust \"async\"\" (via DuckDuckGo):\n"
            "\n"
            "1. First title\n"
            "   https://a.example/1\n"
            "   First snippet\n"
            "\n"
            "2. Second title\n"
            "   https://b.example/2");
  EXPECT_EQ(format_search_results("q", "OpenRouter", {two[0]}, std::string("Why.")),
            "Why.\n\nWeb search results for \"q\" (via OpenRouter):\n\n1. First title\n   https://a.example/1\n"
            "   First snippet");
  EXPECT_EQ(format_search_results("q", "DuckDuckGo", {}, std::nullopt), "Web search results for \"q\" (via DuckDuckGo):");
}

}  // namespace
}  // namespace tavrin::web
