#include "platform/system.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace tavrin::platform {

Status secure_library_search() { return {}; }

Status suppress_crash_reports() {
  struct rlimit limit{0, 0};
  if (::setrlimit(RLIMIT_CORE, &limit) != 0) return fail(errno_error("setrlimit(RLIMIT_CORE)", errno));
  return {};
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return fail(errno_error("locate the running executable", ec.value()));
  return path;
}

}  // namespace tavrin::platform
