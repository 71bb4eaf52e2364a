#include "web/search_results.hpp"

#include <curl/curl.h>
#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/curl_url.hpp"
#include "core/text.hpp"
#include "web/gumbo_arena.hpp"

namespace tavrin::web {
namespace {

using nlohmann::json;

// Form-data decoding as browsers do it: "+" is a space, a "%" without two hex digits stays as it is, and
// bytes that do not make UTF-8 become U+FFFD.
std::string form_decode_lenient(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, spaced.data(), static_cast<int>(spaced.size()), &length);
  if (!decoded) return lossy_utf8(spaced);
  std::string bytes(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  return lossy_utf8(bytes);
}

// A part the URL parser wrote, in ASCII lower case (scheme and host compare that way).
std::string lowered_link_part(CURLU* url, CURLUPart part) {
  return ascii_lower(curl_url_part(url, part).value_or(""));
}

// ---- the parsed page ----

bool has_class(const GumboElement& element, std::string_view name) {
  const GumboAttribute* attribute = gumbo_get_attribute(&element.attributes, "class");
  if (!attribute) return false;
  std::string_view rest(attribute->value);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\n\f\r");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t\n\f\r");
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return false;
}

const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  return nullptr;
}

bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Calls `visit` for every node below `root` (not `root` itself) in document order until it answers false. The
// walk keeps its own stack: a page may nest far deeper than the call stack would allow.
template <class Visit>
void walk_below(const GumboNode* root, Visit&& visit) {
  std::vector<std::pair<const GumboVector*, unsigned>> stack;
  if (const GumboVector* children = children_of(root)) stack.emplace_back(children, 0);
  while (!stack.empty()) {
    auto& [children, index] = stack.back();
    if (index >= children->length) {
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(children->data[index++]);
    if (!visit(node)) return;
    if (const GumboVector* below = children_of(node); below && below->length > 0) stack.emplace_back(below, 0);
  }
}

const GumboNode* first_below(const GumboNode* root, auto matches) {
  const GumboNode* found = nullptr;
  walk_below(root, [&](const GumboNode* node) {
    if (is_element(node) && matches(node->v.element)) found = node;
    return found == nullptr;
  });
  return found;
}

std::string text_below(const GumboNode* root) {
  std::string text;
  walk_below(root, [&](const GumboNode* node) {
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      text += node->v.text.text;
    }
    return true;
  });
  // The parser turns a numeric reference past the Unicode range into stray bytes.
  return lossy_utf8(text);
}

std::string href_of(const GumboElement& anchor) {
  const GumboAttribute* href = gumbo_get_attribute(&anchor.attributes, "href");
  return href ? std::string(href->value) : std::string();
}

bool is_tag(const GumboElement& element, GumboTag tag) {
  return element.tag == tag && element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

}  // namespace

std::string truncate_snippet(std::string_view text) {
  std::size_t pos = 0;
  std::size_t characters = 0;
  while (pos < text.size()) {
    if (characters == kMaxSnippetChars) return std::string(text.substr(0, pos)) + "\u2026";
    std::size_t length = 1;
    if (!decode_utf8_at(text, pos, length)) length = 1;
    pos += length;
    ++characters;
  }
  return std::string(text);
}

std::vector<SearchResult> parse_citation_results(const json& message, std::size_t max) {
  std::vector<SearchResult> results;
  if (!message.is_object()) return results;
  auto annotations = message.find("annotations");
  if (annotations == message.end() || !annotations->is_array()) return results;
  std::unordered_set<std::string> seen;
  for (const json& annotation : *annotations) {
    if (results.size() >= max) break;
    if (!annotation.is_object()) continue;
    auto citation = annotation.find("url_citation");
    if (citation == annotation.end() || !citation->is_object()) continue;
    auto url = citation->find("url");
    if (url == citation->end() || !url->is_string() || url->get_ref<const std::string&>().empty()) continue;
    const std::string& target = url->get_ref<const std::string&>();
    if (!seen.insert(target).second) continue;
    SearchResult result;
    result.url = target;
    if (auto title = citation->find("title"); title != citation->end() && title->is_string()) {
      result.title = title->get<std::string>();
    }
    if (result.title.empty()) result.title = target;
    if (auto content = citation->find("content"); content != citation->end() && content->is_string()) {
      result.snippet = truncate_snippet(collapse_whitespace(content->get_ref<const std::string&>()));
    }
    results.push_back(std::move(result));
  }
  return results;
}

std::optional<std::string> clean_result_link(std::string_view href, std::string_view service_domain) {
  std::string candidate;
  if (href.starts_with("http")) {
    candidate = std::string(href);
  } else if (href.starts_with("//")) {
    candidate = "https://" + std::string(href.substr(2));
  } else {
    return std::nullopt;
  }
  if (candidate.find('\0') != std::string::npos) return std::nullopt;

  CurlUrl url(curl_url());
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, candidate.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) !=
      CURLUE_OK) {
    return std::nullopt;
  }

  if (std::optional<std::string> query = curl_url_part(url.get(), CURLUPART_QUERY)) {
    std::string_view rest(*query);
    while (!rest.empty()) {
      const std::size_t end = rest.find('&');
      const std::string_view field = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t equals = field.find('=');
      if (form_decode_lenient(field.substr(0, equals)) != "uddg") continue;
      std::string target = equals == std::string_view::npos ? std::string() : form_decode_lenient(field.substr(equals + 1));
      if (target.starts_with("http://") || target.starts_with("https://")) return target;
      return std::nullopt;
    }
  }

  const std::string scheme = lowered_link_part(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string host = lowered_link_part(url.get(), CURLUPART_HOST);
  if (host.empty() || host.ends_with(service_domain)) return std::nullopt;
  return candidate;
}

std::vector<SearchResult> parse_html_search_results(std::string_view html, std::size_t max,
                                                    std::string_view service_domain) {
  std::vector<SearchResult> results;
  if (max == 0) return results;
  // The tree lives in the arena and goes with it: gumbo's own release would recurse once per level.
  GumboArena arena;
  GumboOptions options = arena.options();
  options.max_errors = 0;  // the page's markup errors are of no interest
  const GumboOutput* page = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!page) return results;
  std::unordered_set<std::string> seen;

  std::vector<const GumboNode*> blocks;
  walk_below(page->document, [&](const GumboNode* node) {
    if (is_element(node) && is_tag(node->v.element, GUMBO_TAG_DIV) &&
        (has_class(node->v.element, "result") || has_class(node->v.element, "web-result"))) {
      blocks.push_back(node);
    }
    return true;
  });
  for (const GumboNode* block : blocks) {
    if (results.size() >= max) break;
    const GumboNode* anchor = first_below(block, [](const GumboElement& element) {
      return is_tag(element, GUMBO_TAG_A) && has_class(element, "result__a");
    });
    if (!anchor) continue;
    std::optional<std::string> url = clean_result_link(href_of(anchor->v.element), service_domain);
    if (!url || !seen.insert(*url).second) continue;
    std::string title = collapse_whitespace(text_below(anchor));
    if (title.empty()) continue;
    std::string snippet;
    if (const GumboNode* excerpt = first_below(block, [](const GumboElement& element) {
          return has_class(element, "result__snippet");
        })) {
      snippet = truncate_snippet(collapse_whitespace(text_below(excerpt)));
    }
    results.push_back({std::move(title), std::move(*url), std::move(snippet)});
  }
  if (!results.empty()) return results;

  walk_below(page->document, [&](const GumboNode* node) {
    if (results.size() >= max) return false;
    if (!is_element(node) || !is_tag(node->v.element, GUMBO_TAG_A)) return true;
    std::optional<std::string> url = clean_result_link(href_of(node->v.element), service_domain);
    if (!url || !seen.insert(*url).second) return true;
    std::string title = collapse_whitespace(text_below(node));
    if (!title.empty()) results.push_back({std::move(title), std::move(*url), {}});
    return true;
  });
  return results;
}

std::string format_search_results(std::string_view query, std::string_view provider,
                                  const std::vector<SearchResult>& results, const std::optional<std::string>& preface) {
  std::string text;
  if (preface) {
    text += *preface;
    text += "\n\n";
  }
  text += "Web search results for \"";
  text += query;
  text += "\" (via ";
  text += provider;
  text += "):\n\n";
  std::size_t number = 0;
  for (const SearchResult& result : results) {
    text += std::to_string(++number) + ". " + result.title + "\n   " + result.url + "\n";
    if (!result.snippet.empty()) text += "   " + result.snippet + "\n";
    text += "\n";
  }
  // Drop the trailing white space: the end of the last character that is not white space.
  std::size_t keep = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, pos, length);
    if (!c) length = 1;
    pos += length;
    if (!c || !is_unicode_white_space(*c)) keep = pos;
  }
  text.resize(keep);
  return text;
}

}  // namespace tavrin::web
