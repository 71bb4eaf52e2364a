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

Status restore_system_cursors() { return {}; }

}  // namespace tavrin::platform
