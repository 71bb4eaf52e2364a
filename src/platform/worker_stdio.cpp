#include "platform/worker_stdio.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavrin::platform {

Result<std::string> read_stdin_capped(uint64_t max_bytes) {
  std::string input;
  char buffer[65536];
  while (input.size() < max_bytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, max_bytes - input.size()));
    const ssize_t n = ::read(STDIN_FILENO, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("read standard input", errno));
    }
    if (n == 0) break;
    input.append(buffer, static_cast<size_t>(n));
  }
  return input;
}

Status write_stdout_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("write standard output", errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tavrin::platform
