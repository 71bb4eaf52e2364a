#include "cua/web/extension_dir.hpp"

#include "cua/web/environment.hpp"
#include "platform/system.hpp"

namespace tavrin::cua::web {

namespace fs = std::filesystem;

std::optional<fs::path> browser_extension_dir() {
  // An empty or non-Unicode value counts as unset, as for every override of the channel.
  if (std::optional<std::string> forced = environment_text("TAVRIN_EXTENSION_DIR")) return fs::path(*forced);
  auto exe = platform::current_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return browser_extension_dir_beside(exe->parent_path());
}

std::optional<fs::path> browser_extension_dir_beside(const fs::path& dir) {
  for (const fs::path& candidate : {dir / "resources" / "browser-extension", dir / "browser-extension",
                                    dir / ".." / ".." / "resources" / "browser-extension"}) {
    std::error_code ec;
    // Any entry of that name marks the folder: the extension's own loader judges the manifest.
    if (!fs::exists(fs::symlink_status(candidate / "manifest.json", ec))) continue;
    auto canonical = fs::canonical(candidate, ec);
    return ec ? candidate : canonical;
  }
  return std::nullopt;
}

}  // namespace tavrin::cua::web
