#include "web/html_worker.hpp"

#include "platform/worker_stdio.hpp"

namespace tavrin::web {

std::optional<int> html_worker_main() {
  auto input = platform::read_stdin_capped(kHtmlWorkerMaxInputBytes + 1);
  if (!input) return 70;
  if (input->size() > kHtmlWorkerMaxInputBytes) return 67;
  // No HTML-to-Markdown converter is part of this build yet: every page is reported as not converted.
  return 65;
}

}  // namespace tavrin::web
