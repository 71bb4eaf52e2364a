#include "web/html_worker.hpp"

#include "core/text.hpp"
#include "platform/worker_stdio.hpp"
#include "web/html_parser.hpp"

namespace tavrin::web {

std::optional<int> run_html_extraction_worker() {
  auto input = platform::read_stdin_capped(kHtmlWorkerMaxInputBytes + 1);
  if (!input) return 70;
  if (input->size() > kHtmlWorkerMaxInputBytes) return 67;
  auto markdown = html_to_markdown(lossy_utf8(*input));
  if (!markdown) return markdown.error() == HtmlConversionFailure::too_large ? 66 : 65;
  // The converter ends its text with a line break of its own: a page whose text alone fills the limit fits
  // without it.
  if (markdown->size() == kHtmlWorkerMaxOutputBytes + 1 && markdown->back() == '\n') markdown->pop_back();
  if (markdown->size() > kHtmlWorkerMaxOutputBytes) return 68;
  if (!platform::write_stdout_all(*markdown)) return 70;
  return std::nullopt;
}

}  // namespace tavrin::web
