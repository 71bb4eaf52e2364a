#include "web/search_results.hpp"

#include <curl/curl.h>
#include <gumbo.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/curl_url.hpp"
#include "core/text.hpp"
#include "web/gumbo_arena.hpp"
#include "web/html_parser.hpp"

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

// ---- the parser's work, judged before parsing ----
//
// The parser looks through its stack of open elements (and its list of open formatting elements) at most tags,
// so a page nested thousands of levels deep holds it for minutes. A scan of the tags keeps the elements a
// browser would hold open and counts the looks the parser would take, and stops counting once they pass a
// budget. It follows the tree builder's rules only where they keep the stack short (implied and ignored end
// tags, elements that close their kind); where it is unsure it keeps an element open, so it may judge a page
// costlier than it is, never cheaper.

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_void_element(std::string_view name) {
  return is_one_of(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                          "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

bool is_formatting_element(std::string_view name) {
  return is_one_of(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong",
                          "tt", "u"});
}

// Elements whose start closes an open p.
bool closes_paragraph(std::string_view name) {
  return is_one_of(name, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div",
                          "dl", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5",
                          "h6", "header", "hgroup", "hr", "listing", "main", "menu", "nav", "ol", "p", "pre",
                          "search", "section", "summary", "table", "ul", "li", "dd", "dt", "xmp"});
}

// The "special" elements: an end tag of another element does not close them.
bool is_special_element(std::string_view name) {
  return closes_paragraph(name) ||
         is_one_of(name, {"applet", "body", "button", "caption", "col", "colgroup", "frameset", "head", "html",
                          "iframe", "marquee", "noembed", "noframes", "noscript", "object", "plaintext", "script",
                          "select", "style", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title",
                          "tr", "svg", "math", "foreignobject", "desc", "mi", "mo", "mn", "ms", "mtext",
                          "annotation-xml"});
}

bool bounds_scope(std::string_view name) {
  return is_one_of(name, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "svg",
                          "math", "foreignobject"});
}

struct NestingScan {
  struct Open {
    std::string name;
    std::string tag;  // the start tag's text: formatting elements compare by it
  };
  std::vector<Open> open;
  // Formatting elements closed by another element's end tag: the tree builder opens them again at the next
  // text, so they count as open until their own end tag (at most three alike, as it keeps).
  std::vector<Open> reopened;
  std::size_t foreign = 0;  // open svg and math elements
  std::size_t tables = 0;      // open tables
  std::vector<std::size_t> formatting;  // where the open formatting elements are in `open`, in order
  std::size_t work = 0;                 // looks at an open element or a closed formatting one

  void push(Open element) {
    if (element.name == "svg" || element.name == "math") ++foreign;
    if (element.name == "table") ++tables;
    if (is_formatting_element(element.name)) formatting.push_back(open.size());
    open.push_back(std::move(element));
  }
  void forget(const Open& element) {
    if (element.name == "svg" || element.name == "math") --foreign;
    if (element.name == "table") --tables;
  }
  // Drops what `formatting` holds from `index` on.
  void forget_formatting_from(std::size_t index) {
    while (!formatting.empty() && formatting.back() >= index) formatting.pop_back();
  }
  // At every tag and every character of text the parser looks for its last formatting element through the
  // stack from the bottom: up to the topmost open one, or through all of it while closed ones are to be
  // opened again.
  void read_text(std::size_t characters) {
    if (!reopened.empty()) {
      work += characters * open.size();
    } else if (!formatting.empty()) {
      work += characters * (formatting.back() + 1);
    }
  }
  void pop() {
    forget(open.back());
    forget_formatting_from(open.size() - 1);
    open.pop_back();
  }

  // The nearest open `name` above any element in `stop`; npos when there is none.
  template <class Stop>
  std::size_t find_open(std::string_view name, Stop stop) {
    for (std::size_t i = open.size(); i > 0; --i) {
      ++work;
      if (open[i - 1].name == name) return i - 1;
      if (stop(open[i - 1].name)) break;
    }
    return std::string::npos;
  }

  void close_from(std::size_t index) {
    for (std::size_t i = index; i < open.size(); ++i) {
      forget(open[i]);
      if (i == index || !is_formatting_element(open[i].name)) continue;
      work += reopened.size();
      const auto alike = std::count_if(reopened.begin(), reopened.end(), [&](const Open& e) { return e.tag == open[i].tag; });
      if (alike < 3) reopened.push_back(std::move(open[i]));
    }
    forget_formatting_from(index);
    open.resize(index);
  }

  void start(std::string name, std::string tag) {
    const auto not_block_stop = [](std::string_view n) {
      return is_special_element(n) && n != "address" && n != "div" && n != "p";
    };
    if (closes_paragraph(name)) {
      if (auto at = find_open("p", [](std::string_view n) { return bounds_scope(n) || n == "button"; });
          at != std::string::npos) {
        close_from(at);
      }
    }
    if (name == "li") {
      if (auto at = find_open("li", not_block_stop); at != std::string::npos) close_from(at);
    } else if (name == "dd" || name == "dt") {
      for (std::string_view kind : {"dd", "dt"})
        if (auto at = find_open(kind, not_block_stop); at != std::string::npos) close_from(at);
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6' && !open.empty() &&
               open.back().name.size() == 2 && open.back().name[0] == 'h' && open.back().name[1] >= '1' &&
               open.back().name[1] <= '6') {
      pop();
    } else if (name == "option" || name == "optgroup") {
      while (!open.empty() && (open.back().name == "option" || (name == "optgroup" && open.back().name == "optgroup")))
        pop();
    } else if (is_one_of(name, {"tr", "td", "th", "thead", "tbody", "tfoot", "caption", "colgroup"})) {
      if (tables == 0) return;  // outside a table the parser ignores them
      const bool row_part = name == "td" || name == "th";
      for (std::string_view kind : {"td", "th", "tr", "thead", "tbody", "tfoot", "caption", "colgroup"}) {
        if (row_part && (kind != "td" && kind != "th")) continue;
        if (name == "tr" && (kind != "td" && kind != "th" && kind != "tr")) continue;
        if (auto at = find_open(kind, [](std::string_view n) { return n == "table" || n == "template"; });
            at != std::string::npos) {
          close_from(at);
        }
      }
    } else if (is_one_of(name, {"rb", "rt", "rtc", "rp"})) {
      for (std::string_view kind : {"rb", "rt", "rtc", "rp"})
        if (auto at = find_open(kind, [](std::string_view n) { return n == "ruby"; }); at != std::string::npos)
          close_from(at);
    } else if (name == "a" || name == "nobr") {
      // A new one ends the open one of its kind.
      work += reopened.size();
      std::erase_if(reopened, [&](const Open& e) { return e.name == name; });
      if (auto at = find_open(name, [](std::string_view) { return false; }); at != std::string::npos) {
        forget(open[at]);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(at));
        std::erase(formatting, at);
        for (std::size_t& position : formatting)
          if (position > at) --position;
      }
    }
    // The parser opens the closed formatting elements again.
    work += reopened.size();
    read_text(1);
    push({std::move(name), std::move(tag)});
  }

  void end(std::string_view name) {
    std::size_t at = std::string::npos;
    if (is_special_element(name)) {
      at = find_open(name, [&](std::string_view n) {
        return bounds_scope(n) || (name == "p" && n == "button") || (name == "li" && (n == "ol" || n == "ul"));
      });
    } else {
      at = find_open(name, [](std::string_view n) { return is_special_element(n); });
    }
    if (at != std::string::npos) {
      close_from(at);
      if (is_formatting_element(name)) std::erase_if(reopened, [&](const Open& e) { return e.name == name; });
      return;
    }
    if (is_formatting_element(name)) {
      const auto it = std::find_if(reopened.rbegin(), reopened.rend(), [&](const Open& e) { return e.name == name; });
      if (it != reopened.rend()) reopened.erase(std::next(it).base());
    }
  }
};

// Whether parsing `html` would take the parser more than `budget` looks at open elements.
bool costs_more_than(std::string_view html, std::size_t budget) {
  NestingScan scan;
  std::size_t pos = 0;
  const auto skip_past = [&](std::string_view end) {
    const std::size_t found = html.find(end, pos);
    pos = found == std::string_view::npos ? html.size() : found + end.size();
  };
  for (;;) {
    const std::size_t text_from = pos;
    pos = html.find('<', pos);
    scan.read_text((pos == std::string_view::npos ? html.size() : pos) - text_from);
    if (scan.work > budget) return true;
    if (pos == std::string_view::npos) break;
    ++pos;
    if (pos >= html.size()) break;
    if (html.compare(pos, 3, "!--") == 0) {
      pos += 3;
      // "<!-->" and "<!--->" end at once; otherwise at "-->" or "--!>".
      if (html.compare(pos, 1, ">") == 0 || html.compare(pos, 2, "->") == 0) {
        skip_past(">");
        continue;
      }
      for (;;) {
        const std::size_t dashes = html.find("--", pos);
        if (dashes == std::string_view::npos) return false;  // the rest of the page is a comment
        pos = dashes + 2;
        if (html.compare(pos, 1, ">") == 0 || html.compare(pos, 2, "!>") == 0) {
          skip_past(">");
          break;
        }
      }
      continue;
    }
    if (html.compare(pos, 8, "![CDATA[") == 0 && scan.foreign > 0) {
      skip_past("]]>");
      continue;
    }
    if (html[pos] == '!' || html[pos] == '?') {
      skip_past(">");
      continue;
    }
    const bool closing = html[pos] == '/';
    if (closing) {
      ++pos;
      if (pos < html.size() && !is_ascii_letter(html[pos])) {
        skip_past(">");  // "</>" and "</ ..." are no end tags
        continue;
      }
    }
    if (pos >= html.size() || !is_ascii_letter(html[pos])) continue;  // a "<" of the text
    const std::size_t name_start = pos;
    while (pos < html.size() && !is_html_space(html[pos]) && html[pos] != '/' && html[pos] != '>') ++pos;
    std::string name = ascii_lower(html.substr(name_start, pos - name_start));
    // The attributes, up to the tag's ">": a value is quoted only right after its "=".
    bool named = false;
    while (pos < html.size() && html[pos] != '>') {
      const char c = html[pos];
      if (c == '=' && named) {
        ++pos;
        while (pos < html.size() && is_html_space(html[pos])) ++pos;
        if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
          const std::size_t quote_end = html.find(html[pos], pos + 1);
          if (quote_end == std::string_view::npos) return false;  // the tag never ends
          pos = quote_end + 1;
        } else {
          while (pos < html.size() && !is_html_space(html[pos]) && html[pos] != '>') ++pos;
        }
        named = false;
        continue;
      }
      if (c == '/') named = false;
      else if (!is_html_space(c)) named = true;
      ++pos;
    }
    if (pos >= html.size()) return false;  // an unfinished tag is text to the end
    std::string tag(html.substr(name_start, pos - name_start));
    ++pos;
    if (closing) {
      scan.end(name);
      if (scan.work > budget) return true;
      continue;
    }
    if (is_void_element(name)) continue;
    const bool foreign = scan.foreign > 0;
    const bool raw_text =
        !foreign && is_one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
    scan.start(name, std::move(tag));
    if (scan.work > budget) return true;
    if (!foreign && name == "plaintext") return false;  // the rest of the page is its text
    if (raw_text) {
      // Text up to the element's own end tag, in any case.
      for (;;) {
        const std::size_t at = html.find("</", pos);
        if (at == std::string_view::npos) return false;
        pos = at + 2;
        const std::size_t after = pos + name.size();
        if (after <= html.size() && ascii_iequals(html.substr(pos, name.size()), name) &&
            (after == html.size() || is_html_space(html[after]) || html[after] == '/' || html[after] == '>')) {
          pos -= 2;  // the end tag is read as one
          break;
        }
      }
    }
  }
  return false;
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
  // At most the work of a page as large and deep as the HTML worker takes (every one of its nodes looking
  // through all its levels); a page nested far deeper would hold this thread for minutes.
  constexpr HtmlLimits kLimits;
  if (costs_more_than(html, kLimits.max_nodes * kLimits.max_depth)) return results;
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
