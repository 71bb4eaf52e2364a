#include "web/html_parser.hpp"

#include <gumbo.h>

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "web/gumbo_arena.hpp"

namespace tavrin::web {
namespace {

bool dropped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_TEMPLATE:  // inert markup, never shown
    case GUMBO_TAG_HEAD:
      return true;
    default:
      return false;
  }
}

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_MAIN:
    case GUMBO_TAG_BODY: case GUMBO_TAG_HTML: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET: case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_CENTER:
      return true;
    default:
      return false;
  }
}

const char* attribute(const GumboElement& element, const char* name) {
  const GumboAttribute* found = gumbo_get_attribute(&element.attributes, name);
  return found ? found->value : nullptr;
}

// Walks the tree without recursion; false once a limit is passed.
bool within_limits(const GumboNode* document, const HtmlLimits& limits) {
  std::vector<std::pair<const GumboNode*, std::size_t>> stack{{document, 0}};
  std::size_t visited = 0;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (++visited > limits.max_nodes || depth > limits.max_depth) return false;
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) children = &node->v.document.children;
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) children = &node->v.element.children;
    if (!children) continue;
    for (unsigned i = children->length; i > 0; --i) {
      stack.emplace_back(static_cast<const GumboNode*>(children->data[i - 1]), depth + 1);
    }
  }
  return true;
}

bool is_main_part(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT) return false;
  const GumboElement& element = node->v.element;
  if (element.tag == GUMBO_TAG_MAIN || element.tag == GUMBO_TAG_ARTICLE) return true;
  const char* role = attribute(element, "role");
  return role && std::strcmp(role, "main") == 0;
}

// The first element in document order that `match` accepts.
template <class Match>
const GumboNode* first_element(const GumboNode* root, Match match) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (match(node)) return node;
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) children = &node->v.document.children;
    if (node->type == GUMBO_NODE_ELEMENT) children = &node->v.element.children;
    if (!children) continue;
    for (unsigned i = children->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
  }
  return nullptr;
}

// Markdown text with block separation: blocks are apart by one empty line, each line carries the
// prefix of the quotes and lists it stands in.
class MarkdownWriter {
 public:
  void text(std::string_view value) {
    for (char c : value) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        pending_space_ = true;
        continue;
      }
      put_char(c);
    }
  }

  // Text written as it is (preformatted); each line keeps the prefix of its block.
  void verbatim(std::string_view value) {
    for (char c : value) {
      if (c == '\n') {
        pending_newlines_ = std::max(pending_newlines_, 1);
        continue;
      }
      put_char(c, true);
    }
  }

  void markup(std::string_view value) {
    for (char c : value) put_char(c, true);
  }

  void line_break() { request_newlines(1); }
  void block_break() { request_newlines(2); }

  void push_prefix(std::string prefix) { prefixes_.push_back(std::move(prefix)); }
  void pop_prefix() { prefixes_.pop_back(); }
  // The first line of a list item carries its marker in place of the indentation.
  void set_marker(std::string marker) { marker_ = std::move(marker); }

  std::string finish() { return out_.empty() ? out_ : out_ + "\n"; }

 private:
  void request_newlines(int count) {
    pending_space_ = false;
    if (out_.empty()) return;
    // The empty line keeps the quote marks of the outermost block that asked for it.
    if (count == 2) {
      std::string quote;
      for (const std::string& prefix : prefixes_) {
        if (prefix == "> ") quote += '>';
      }
      if (pending_newlines_ < 2 || quote.size() < blank_line_.size()) blank_line_ = std::move(quote);
    }
    pending_newlines_ = std::max(pending_newlines_, count);
  }

  // Breaks wait until something follows them, so that empty blocks leave no empty lines behind.
  void flush_newlines() {
    if (pending_newlines_ == 0) return;
    out_ += '\n';
    if (pending_newlines_ == 2) out_ += blank_line_ + '\n';
    pending_newlines_ = 0;
    line_start_ = true;
  }

  void start_line() {
    for (std::size_t i = 0; i < prefixes_.size(); ++i) {
      if (i + 1 == prefixes_.size() && !marker_.empty()) {
        out_ += marker_;
        marker_.clear();
      } else {
        out_ += prefixes_[i];
      }
    }
    line_start_ = false;
  }

  void put_char(char c, bool keep_space = false) {
    flush_newlines();
    if (line_start_) {
      start_line();
      pending_space_ = false;
    }
    if (pending_space_ && !out_.empty() && out_.back() != ' ' && out_.back() != '\n') out_ += ' ';
    pending_space_ = false;
    if (!keep_space && c == ' ') return;
    out_ += c;
  }

  std::string out_;
  std::vector<std::string> prefixes_;
  std::string marker_;
  std::string blank_line_;
  int pending_newlines_ = 0;
  bool pending_space_ = false;
  bool line_start_ = true;
};

void collect_text(const GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    out += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT) return;
  if (node->v.element.tag == GUMBO_TAG_BR) out += '\n';
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) collect_text(static_cast<const GumboNode*>(children.data[i]), out);
}

class Converter {
 public:
  std::string run(const GumboNode* root) {
    node(root);
    return writer_.finish();
  }

 private:
  void children(const GumboNode* parent) {
    const GumboVector& list = parent->v.element.children;
    for (unsigned i = 0; i < list.length; ++i) node(static_cast<const GumboNode*>(list.data[i]));
  }

  void node(const GumboNode* n) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        writer_.text(n->v.text.text);
        return;
      case GUMBO_NODE_DOCUMENT: {
        const GumboVector& list = n->v.document.children;
        for (unsigned i = 0; i < list.length; ++i) node(static_cast<const GumboNode*>(list.data[i]));
        return;
      }
      case GUMBO_NODE_ELEMENT:
        element(n);
        return;
      default:
        return;
    }
  }

  void element(const GumboNode* n) {
    const GumboElement& e = n->v.element;
    if (dropped(e.tag)) return;
    switch (e.tag) {
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        writer_.block_break();
        writer_.markup(std::string(static_cast<std::size_t>(e.tag - GUMBO_TAG_H1) + 1, '#') + " ");
        children(n);
        writer_.block_break();
        return;
      }
      case GUMBO_TAG_BR:
        writer_.line_break();
        return;
      case GUMBO_TAG_HR:
        writer_.block_break();
        writer_.markup("---");
        writer_.block_break();
        return;
      case GUMBO_TAG_STRONG: case GUMBO_TAG_B:
        wrapped(n, "**");
        return;
      case GUMBO_TAG_EM: case GUMBO_TAG_I:
        wrapped(n, "*");
        return;
      case GUMBO_TAG_CODE: case GUMBO_TAG_KBD: case GUMBO_TAG_SAMP:
        wrapped(n, "`");
        return;
      case GUMBO_TAG_PRE: {
        std::string text;
        collect_text(n, text);
        writer_.block_break();
        writer_.verbatim("```\n" + text + (text.ends_with("\n") ? "" : "\n") + "```");
        writer_.block_break();
        return;
      }
      case GUMBO_TAG_A: {
        const char* href = attribute(e, "href");
        if (!href || !*href) {
          children(n);
          return;
        }
        writer_.markup("[");
        children(n);
        writer_.markup(std::string("](") + href + ")");
        return;
      }
      case GUMBO_TAG_IMG: {
        const char* src = attribute(e, "src");
        if (!src || !*src) return;
        const char* alt = attribute(e, "alt");
        writer_.markup(std::string("![") + (alt ? alt : "") + "](" + src + ")");
        return;
      }
      case GUMBO_TAG_BLOCKQUOTE:
        writer_.block_break();
        writer_.push_prefix("> ");
        children(n);
        writer_.pop_prefix();
        writer_.block_break();
        return;
      case GUMBO_TAG_UL: case GUMBO_TAG_OL:
        list(n, e.tag == GUMBO_TAG_OL);
        return;
      case GUMBO_TAG_TR:
        row(n);
        return;
      case GUMBO_TAG_TABLE:
        writer_.block_break();
        table_rows_.push_back(0);
        children(n);
        table_rows_.pop_back();
        writer_.block_break();
        return;
      case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT:
        children(n);
        return;
      default:
        break;
    }
    if (is_block(e.tag) || e.tag == GUMBO_TAG_LI) {
      writer_.block_break();
      children(n);
      writer_.block_break();
      return;
    }
    children(n);
  }

  void wrapped(const GumboNode* n, std::string_view mark) {
    std::string inner;
    collect_text(n, inner);
    if (inner.find_first_not_of(" \t\n\r\f") == std::string::npos) {
      children(n);
      return;
    }
    writer_.markup(mark);
    children(n);
    writer_.markup(mark);
  }

  void list(const GumboNode* n, bool ordered) {
    // A list inside a list item continues the item's lines; a list of its own stands apart.
    const bool nested = list_depth_ > 0;
    ++list_depth_;
    if (nested) {
      writer_.line_break();
    } else {
      writer_.block_break();
    }
    int number = 1;
    const GumboVector& items = n->v.element.children;
    for (unsigned i = 0; i < items.length; ++i) {
      const auto* item = static_cast<const GumboNode*>(items.data[i]);
      if (item->type != GUMBO_NODE_ELEMENT || item->v.element.tag != GUMBO_TAG_LI) {
        node(item);
        continue;
      }
      const std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      writer_.push_prefix(std::string(marker.size(), ' '));
      writer_.set_marker(marker);
      children(item);
      writer_.line_break();
      writer_.pop_prefix();
    }
    --list_depth_;
    if (nested) {
      writer_.line_break();
    } else {
      writer_.block_break();
    }
  }

  void row(const GumboNode* n) {
    const GumboVector& cells = n->v.element.children;
    bool first = true;
    int cell_count = 0;
    writer_.markup("|");
    for (unsigned i = 0; i < cells.length; ++i) {
      const auto* cell = static_cast<const GumboNode*>(cells.data[i]);
      if (cell->type != GUMBO_NODE_ELEMENT) continue;
      if (!first) writer_.markup("|");
      first = false;
      ++cell_count;
      writer_.markup(" ");
      children(cell);
      writer_.markup(" ");
    }
    writer_.markup("|");
    writer_.line_break();
    // The first row of a table is its header row.
    if (!table_rows_.empty() && table_rows_.back()++ == 0) {
      std::string rule = "|";
      for (int i = 0; i < cell_count; ++i) rule += " --- |";
      writer_.markup(rule);
      writer_.line_break();
    }
  }

  MarkdownWriter writer_;
  int list_depth_ = 0;
  std::vector<int> table_rows_;
};

}  // namespace

std::expected<std::string, HtmlConversionFailure> html_to_markdown(std::string_view html, HtmlLimits limits) {
  GumboArena arena;
  GumboOptions options = arena.options();
  // Each recorded parse error keeps a copy of the open-element stack, which the arena never frees: a few
  // thousand unclosed tags would cost gigabytes before the tree limits are even checked.
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!output || !output->document) return std::unexpected(HtmlConversionFailure::failed);
  if (!within_limits(output->document, limits)) return std::unexpected(HtmlConversionFailure::too_large);
  std::string markdown;
  if (const GumboNode* main = first_element(output->document, is_main_part)) {
    markdown = Converter().run(main);
  } else if (const GumboNode* body = first_element(output->document, [](const GumboNode* node) {
               return node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BODY;
             })) {
    markdown = Converter().run(body);
  } else {
    // A frameset page has no body: the whole document is converted, still without what is dropped.
    markdown = Converter().run(output->document);
  }
  // The parser turns a numeric reference past the Unicode range into stray bytes: they become U+FFFD,
  // as any other unreadable text does.
  return lossy_utf8(markdown);
}

}  // namespace tavrin::web
