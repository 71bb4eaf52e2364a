#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/owner_only.hpp"

namespace tavrin::platform {
namespace fs = std::filesystem;

namespace known_folders_detail {

// An XDG variable counts only when it is set to an absolute path.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

}  // namespace known_folders_detail

using known_folders_detail::absolute_env;

Result<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return fail(errno_error("look up the home folder", rc));
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return fail("look up the home folder: the current user has no home folder", "not_found");
  return fs::path(found->pw_dir);
}

Result<fs::path> xdg_data_home() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return *dir;
  TAVRIN_ASSIGN_OR_RETURN(fs::path home, home_dir());
  return home / ".local" / "share";
}

Result<fs::path> xdg_config_home() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return *dir;
  TAVRIN_ASSIGN_OR_RETURN(fs::path home, home_dir());
  return home / ".config";
}

Result<fs::path> app_data_root() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path base, xdg_data_home());
  return base / "Tavrin";
}

Result<fs::path> app_config_dir() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path base, xdg_config_home());
  return base / "com.tavrin.desktop";
}

Result<fs::path> runtime_dir() {
  if (auto dir = absolute_env("XDG_RUNTIME_DIR")) return *dir / "Tavrin";
  TAVRIN_ASSIGN_OR_RETURN(fs::path root, app_data_root());
  return root / "runtime";
}

Result<fs::path> ensure_runtime_dir() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path dir, runtime_dir());
  TAVRIN_RETURN_IF_ERROR(make_private_dir(dir), "prepare the runtime folder");
  return dir;
}

}  // namespace tavrin::platform
