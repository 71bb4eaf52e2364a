#include "app/diag.hpp"

#include <cstdio>
#include <string>

#include "core/log.hpp"

namespace tavrin::app {

void stderr_line(std::string_view text) {
  // Errors carried into these lines may quote a request or a header: keep known secrets out.
  std::string line = redact_known_patterns(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tavrin::app
