// Starting a program for the computer-use tools: a desktop entry (GIO), else an executable (no
// arguments, no shell), else a file in its default application. xdg-open is never involved.
#include <gio/gio.h>
#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "platform/process.hpp"
#include "platform/x11/x11_desktop.hpp"

namespace tavrin::platform::x11 {
namespace {

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using AppInfo = std::unique_ptr<GAppInfo, ObjectDeleter>;

Status launched(GAppInfo* app) {
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch(app, nullptr, nullptr, &error);
  if (ok) return {};
  std::string text = error != nullptr ? error->message : "launch failed";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(Error(text));
}

AppInfo entry_by_id(const std::string& target) {
  if (target.find('/') != std::string::npos) return nullptr;
  const std::string id = target.ends_with(".desktop") ? target : target + ".desktop";
  return AppInfo(reinterpret_cast<GAppInfo*>(g_desktop_app_info_new(id.c_str())));
}

AppInfo entry_by_name(const std::string& target) {
  const std::string wanted = unicode_lowercase(target);
  GList* all = g_app_info_get_all();
  AppInfo found;
  for (GList* item = all; item != nullptr; item = item->next) {
    auto* app = static_cast<GAppInfo*>(item->data);
    const char* name = g_app_info_get_name(app);
    if (!found && name != nullptr && unicode_lowercase(name) == wanted) found.reset(G_APP_INFO(g_object_ref(app)));
  }
  g_list_free_full(all, g_object_unref);
  return found;
}

bool executable_file(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> executable_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty()) return std::nullopt;
  const std::string list = path;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string folder = list.substr(start, end - start);
    // An empty entry would mean the working folder, which is not a place to run programs from.
    if (!folder.empty() && folder.front() == '/') {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      if (executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Status start_executable(const std::filesystem::path& program) {
  ProcessOptions options{.program = program};
  options.stdin_mode = options.stdout_mode = options.stderr_mode = Stdio::null;
  // The user's program outlives us, like one started from a menu.
  options.breakaway = true;
  auto child = spawn_process(options);
  if (!child) return std::unexpected(child.error());
  child->release();
  return {};
}

}  // namespace

Status launch_target(std::string_view raw) {
  const std::string target(trim_unicode_space(raw));
  if (target.empty()) return std::unexpected(Error("nothing to launch"));
  if (AppInfo app = entry_by_id(target)) return launched(app.get());
  if (AppInfo app = entry_by_name(target)) return launched(app.get());
  const bool has_slash = target.find('/') != std::string::npos;
  if (has_slash) {
    const std::filesystem::path path(target);
    if (executable_file(path)) return start_executable(std::filesystem::absolute(path));
  } else if (auto found = executable_on_path(target)) {
    return start_executable(*found);
  }
  std::error_code ec;
  if (has_slash && std::filesystem::exists(target, ec)) {
    GFile* file = g_file_new_for_path(target.c_str());
    gchar* uri = g_file_get_uri(file);
    GError* error = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    g_object_unref(file);
    if (ok) return {};
    std::string text = error != nullptr ? error->message : "no application opens it";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(Error(text));
  }
  return std::unexpected(Error("no desktop entry, program or file of that name"));
}

}  // namespace tavrin::platform::x11
