#include "platform/system.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

Result<std::filesystem::path> executable_for_child() {
  // What /proc/self/exe leads to is the image this process runs, whatever became of its file since.
  struct stat image{};
  if (::stat("/proc/self/exe", &image) != 0) return fail(errno_error("locate the running executable", errno));
  std::error_code ec;
  std::filesystem::path path = std::filesystem::canonical("/proc/self/exe", ec);
  struct stat file{};
  if (!ec && ::stat(path.c_str(), &file) == 0 && file.st_dev == image.st_dev && file.st_ino == image.st_ino) {
    return path;
  }
  return std::filesystem::path("/proc/" + std::to_string(::getpid()) + "/exe");
}

}  // namespace tavrin::platform
