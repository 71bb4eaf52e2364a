// The hits of a web search, from either source the search tool reads: the URL citations of a cloud model's
// reply, or a DuckDuckGo result page. Both become one list of SearchResult records (found order, unique
// URLs, at most the caller's maximum), rendered as the plain text the agent receives. Pure functions.
//
//   std::vector<SearchResult> hits = parse_html_search_results(page, 5);
//   std::string text = format_search_results(query, "DuckDuckGo", hits, std::nullopt);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::web {

struct SearchResult {
  std::string title;    // never empty
  std::string url;      // never empty, unique within one list
  std::string snippet;  // may be empty
};

inline constexpr std::size_t kMaxSnippetChars = 300;

// The registrable domain of the search service: links to it (or to any host ending in it) are the service's
// own pages, not hits.
std::string_view search_service_domain();

// The `url_citation` annotations of a chat-completion reply message, deduplicated by URL.
std::vector<SearchResult> parse_citation_results(const nlohmann::json& message, std::size_t max);

// The result blocks of a result page; a page without usable blocks gives its links instead, without snippets.
std::vector<SearchResult> parse_html_search_results(std::string_view html, std::size_t max,
                                                    std::string_view service_domain = search_service_domain());

// The target of a result link: a redirect's `uddg` target when it is http(s), else the link itself when it is
// an absolute http(s) URL off the service's own domain; nothing for every other link.
std::optional<std::string> clean_result_link(std::string_view href,
                                             std::string_view service_domain = search_service_domain());

// `text` cut to kMaxSnippetChars characters followed by "…" when it is longer.
std::string truncate_snippet(std::string_view text);

// The result text: an optional preface, the header naming the query and the provider, then the numbered
// entries; no trailing white space.
std::string format_search_results(std::string_view query, std::string_view provider,
                                  const std::vector<SearchResult>& results, const std::optional<std::string>& preface);

}  // namespace tavrin::web
