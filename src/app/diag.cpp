#include "app/diag.hpp"

#include <cstdio>
#include <string>

#include "core/log.hpp"

namespace tavrin::app {

void stderr_line(std::string_view text) {
  // Errors carried into these lines may quote a request or a header: keep known secrets out.
  print_stderr_line(redact_known_patterns(text));
}

void stderr_lines(std::string_view text) {
  const std::string redacted = redact_known_patterns(text);
  std::string_view rest = redacted;
  for (;;) {
    const std::size_t end = rest.find('\n');
    print_stderr_line(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace tavrin::app
