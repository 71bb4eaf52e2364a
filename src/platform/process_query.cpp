#include "platform/process_query.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace tavrin::platform {
namespace {

// /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold spaces and parentheses, so the fields are
// counted from the last ")". The state is field 3 and the start time field 22.
Result<std::optional<ProcessSnapshot>> parse_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return fail("unreadable process status");
  std::string_view rest = text.substr(close + 2);
  ProcessSnapshot snapshot;
  int field = 3;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    const std::string_view value = rest.substr(0, space);
    if (field == 3) snapshot.exited = value == "Z" || value == "X";
    if (field == 22) {
      uint64_t ticks = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return fail("unreadable process start time");
        ticks = ticks * 10 + static_cast<uint64_t>(c - '0');
      }
      snapshot.start_time = ticks;
      return std::optional<ProcessSnapshot>(snapshot);
    }
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
    ++field;
  }
  return fail("unreadable process status");
}

}  // namespace

Result<std::optional<ProcessSnapshot>> query_process(pid_t pid) {
  if (pid <= 0) return std::optional<ProcessSnapshot>();
  const std::string path = fmt::format("/proc/{}/stat", pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ESRCH) return std::optional<ProcessSnapshot>();
    return fail(errno_error("open " + path, errno));
  }
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) {
    if (read_errno == ESRCH) return std::optional<ProcessSnapshot>();
    return fail(errno_error("read " + path, read_errno));
  }
  return parse_stat(std::string_view(buffer, static_cast<std::size_t>(n)));
}

Result<uint64_t> own_process_start_time() {
  TAVRIN_ASSIGN_OR_RETURN(auto snapshot, query_process(::getpid()));
  if (!snapshot) return fail("this process has no status");
  return snapshot->start_time;
}

}  // namespace tavrin::platform
