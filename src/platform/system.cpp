#include "platform/system.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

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
  if (!ec) return path;
  // An update that replaced the file while this process runs leaves the link naming "<path> (deleted)";
  // the program now at that path is the installed one, and its folder is still the install's.
  const std::error_code first = ec;
  std::string target = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (!ec && target.ends_with(kDeleted)) {
    target.resize(target.size() - kDeleted.size());
    std::filesystem::path installed = std::filesystem::canonical(target, ec);
    if (!ec) return installed;
  }
  return fail(errno_error("locate the running executable", first.value()));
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
