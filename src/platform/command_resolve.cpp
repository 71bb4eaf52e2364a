#include "platform/command_resolve.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/ascii.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// A launcher is a few lines; anything much larger is no launcher.
constexpr std::size_t kMaxLauncherBytes = std::size_t{1} << 20;
constexpr std::string_view kInterpreter = "node";
// The wrapper's own folder, as the shell shims spell it; the first is preferred within one piece.
constexpr std::array<std::string_view, 2> kFolderMarkers = {"$basedir", "${basedir}"};
constexpr std::array<std::string_view, 3> kScriptExtensions = {"js", "cjs", "mjs"};

bool is_existing_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The extension of the last segment; a leading '.' of the segment starts none.
bool has_script_extension(std::string_view relative) {
  auto slash = relative.find_last_of("/\\");
  std::string_view segment = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  auto dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string extension = ascii_lower(segment.substr(dot + 1));
  return std::find(kScriptExtensions.begin(), kScriptExtensions.end(), extension) != kScriptExtensions.end();
}

fs::path find_interpreter(const fs::path& folder, std::span<const fs::path> search_dirs) {
  if (fs::path beside = folder / kInterpreter; !folder.empty() && is_existing_regular_file(beside)) return beside;
  for (const auto& dir : search_dirs)
    if (fs::path candidate = dir / kInterpreter; is_existing_regular_file(candidate)) return candidate;
  return fs::path(kInterpreter);
}

// The script named after the folder marker in one piece of the wrapper's text: nothing to say when
// the piece names no script, otherwise the joined path (which may or may not exist).
std::optional<fs::path> script_in_piece(std::string_view piece, const fs::path& folder) {
  const std::string lower = ascii_lower(piece);
  std::size_t at = std::string::npos, marker_size = 0;
  for (auto marker : kFolderMarkers) {
    at = lower.find(marker);
    if (at != std::string::npos) {
      marker_size = marker.size();
      break;
    }
  }
  if (at == std::string::npos) return std::nullopt;
  std::string_view relative = piece.substr(at + marker_size);
  while (!relative.empty() && is_separator(relative.front())) relative.remove_prefix(1);
  if (!has_script_extension(relative)) return std::nullopt;
  fs::path script = folder;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) script /= std::string(relative.substr(start, end - start));
    start = end + 1;
  }
  return script;
}

std::optional<ResolvedCommand> resolve_wrapper(std::string_view text, const fs::path& launcher,
                                               std::span<const fs::path> search_dirs) {
  const fs::path folder = launcher.parent_path();
  if (folder.empty()) return std::nullopt;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t quote = text.find('"', start);
    if (quote == std::string_view::npos) quote = text.size();
    if (auto script = script_in_piece(text.substr(start, quote - start), folder)) {
      // The first script named decides: a missing one means the launcher is broken, not that a
      // later line should be tried.
      if (!is_existing_regular_file(*script)) return std::nullopt;
      return ResolvedCommand{find_interpreter(folder, search_dirs), {script->string()}};
    }
    start = quote + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ResolvedCommand> resolve_node_shim(const fs::path& launcher, std::span<const fs::path> search_dirs) {
  auto text = read_file(launcher, kMaxLauncherBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return resolve_wrapper(*text, launcher, search_dirs);
}

}  // namespace tavrin::platform
