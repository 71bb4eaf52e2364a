#include "cua/web/extension_dir.hpp"

#include "cua/web/environment.hpp"
#include "platform/system.hpp"

namespace tavrin::cua::web {

std::optional<std::filesystem::path> find_browser_extension_dir() {
  namespace fs = std::filesystem;
  // An empty or non-Unicode value counts as unset, as for every override of the channel.
  if (std::optional<std::string> forced = environment_text("TAVRIN_EXTENSION_DIR")) return fs::path(*forced);
  auto exe = platform::current_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  const fs::path dir = exe->parent_path();
  for (const fs::path& candidate : {dir / "resources" / "browser-extension", dir / "browser-extension",
                                    dir / ".." / ".." / "resources" / "browser-extension"}) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate / "manifest.json", ec)) continue;
    auto canonical = fs::canonical(candidate, ec);
    return ec ? candidate : canonical;
  }
  return std::nullopt;
}

}  // namespace tavrin::cua::web
