// Web pages from the internet: the HTML worker's conversion to Markdown (input read as the worker reads
// it, lossy UTF-8, within its input limit) and the search tool's reading of a result page. The Markdown
// is UTF-8 or the conversion fails with one of its reasons; the hits are at most the maximum, each with a
// UTF-8 title and a unique http(s) URL, and a UTF-8 snippet within its length.
#include <set>

#include "core/text.hpp"
#include "fuzz/fuzz_target.hpp"
#include "web/html_parser.hpp"
#include "web/html_worker.hpp"
#include "web/search_results.hpp"

namespace web = tavrin::web;

TAVRIN_FUZZ_TARGET(html) {
  const std::string_view page = tavrin::fuzz::as_text(data, size);
  if (page.size() <= web::kHtmlWorkerMaxInputBytes) {
    if (auto markdown = web::html_to_markdown(tavrin::lossy_utf8(page))) {
      FUZZ_CHECK(tavrin::is_valid_utf8(*markdown));
    }
  }

  constexpr std::size_t kMax = 8;
  const auto hits = web::parse_html_search_results(page, kMax);
  FUZZ_CHECK(hits.size() <= kMax);
  std::set<std::string> urls;
  for (const web::SearchResult& hit : hits) {
    FUZZ_CHECK(!hit.title.empty() && !hit.url.empty());
    FUZZ_CHECK(tavrin::is_valid_utf8(hit.title) && tavrin::is_valid_utf8(hit.snippet));
    // A link off the service is kept as written once it parses as an http(s) URL ("https:/x" does).
    FUZZ_CHECK(hit.url.starts_with("http"));
    FUZZ_CHECK(urls.insert(hit.url).second);
    FUZZ_CHECK(hit.snippet.size() <= web::kMaxSnippetChars * 4 + 3);  // characters of at most four bytes, then "…"
  }
  (void)web::format_search_results("query", "DuckDuckGo", hits, std::nullopt);
  return 0;
}
