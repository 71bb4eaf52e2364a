// A cloud model's reply message, as the web search tool reads its URL citations: any bytes read as JSON,
// then the citations at a maximum the first byte picks. The hits are at most that many, each with a
// title and a URL, no URL twice, each snippet within its cap, and the list renders as the tool's text.
#include <set>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_target.hpp"
#include "web/search_results.hpp"

namespace web = tavrin::web;

TAVRIN_FUZZ_TARGET(citation_results) {
  if (size == 0) return 0;
  const std::size_t max = data[0] % 12;
  const auto message = tavrin::parse_json(tavrin::fuzz::as_text(data + 1, size - 1));
  if (!message) return 0;
  const auto hits = web::parse_citation_results(*message, max);
  FUZZ_CHECK(hits.size() <= max);
  std::set<std::string> urls;
  for (const web::SearchResult& hit : hits) {
    FUZZ_CHECK(!hit.title.empty() && !hit.url.empty());
    FUZZ_CHECK(urls.insert(hit.url).second);
    std::size_t characters = 0;
    for (std::size_t at = 0; at < hit.snippet.size(); ++characters) {
      std::size_t length = 1;
      if (!tavrin::decode_utf8_at(hit.snippet, at, length)) length = 1;
      at += length;
    }
    FUZZ_CHECK(characters <= web::kMaxSnippetChars + 1);
  }
  (void)web::format_search_results("query", "Cloud", hits, std::nullopt);
  return 0;
}
