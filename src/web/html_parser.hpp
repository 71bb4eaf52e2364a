// A web page's main content as Markdown: the page is parsed as browsers do (HTML5, gumbo), bounded in
// size and depth, the main part chosen (main, article, [role="main"], else body) and written as Markdown
// without scripts, styles, navigation, headers, footers, asides, frames and drawings.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tavrin::web {

enum class HtmlConversionFailure {
  too_large,  // more nodes or deeper nesting than the limits allow
  failed,     // the parser gave nothing to convert
};

struct HtmlLimits {
  std::size_t max_nodes = 100'000;
  std::size_t max_depth = 128;  // levels below the document node
};

// `html` is UTF-8 (invalid sequences already replaced).
std::expected<std::string, HtmlConversionFailure> html_to_markdown(std::string_view html, HtmlLimits limits = {});

}  // namespace tavrin::web
