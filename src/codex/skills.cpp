#include "codex/skills.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "codex/config.hpp"
#include "codex/skill_files.hpp"
#include "core/ascii.hpp"
#include "core/text.hpp"
#include "platform/owner_only.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::codex {

namespace fs = std::filesystem;

namespace {
namespace skills_impl {


std::string removal_errno_text(int error) { return std::generic_category().message(error); }

bool holds_entry_file(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / "SKILL.md", ec) || fs::exists(folder / "skill.md", ec);
}

Status walk(const fs::path& root, const fs::path& folder, std::vector<std::string>& names) {
  return visit_folder_entries(folder, {}, [&](const fs::directory_entry& found, fs::file_type type) -> Status {
    if (type != fs::file_type::directory) return Status{};
    const fs::path& entry = found.path();
    if (holds_entry_file(entry)) {
      std::string name = lossy_utf8(entry.lexically_relative(root).generic_string());
      std::replace(name.begin(), name.end(), '\\', '/');
      names.push_back(std::move(name));
      return Status{};
    }
    return walk(root, entry, names);
  });
}

Result<fs::path> entry_file_of(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail("Import path does not exist");
  // Only a regular file is a file here; anything else (a FIFO, a device) is read as a folder and refused so.
  if (fs::is_regular_file(path, ec)) {
    if (!is_entry_file_name(path.filename().string())) return fail("Import file must be named SKILL.md");
    return path;
  }
  const fs::path folder = fs::canonical(path, ec);
  if (ec) return fail("resolve import folder: " + ec.message());
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("read import folder: " + ec.message());
  std::optional<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || !is_entry_file_name(it->path().filename().string())) continue;
    if (found) return fail("Skill contains multiple SKILL.md entrypoints");
    found = it->path();
  }
  if (ec) return fail(ec.message());
  if (!found) return fail("Import folder must contain SKILL.md");
  return *found;
}

}  // namespace skills_impl
}  // namespace

using namespace skills_impl;

Result<fs::path> skills_root_in(const fs::path& home) {
  const fs::path root = home / "skills";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("create skills dir: " + ec.message());
  return root;
}

Result<fs::path> skills_root() {
  TAVRIN_ASSIGN_OR_RETURN(ManagedHome home, managed_codex_home());
  return skills_root_in(home.home);
}

Task<Result<std::vector<std::string>>> list_skill_names_in(fs::path root) {
  auto work = [root]() -> Result<std::vector<std::string>> {
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::exists(root, ec)) return names;
    TAVRIN_RETURN_IF_ERROR(walk(root, root, names));
    std::sort(names.begin(), names.end());
    return names;
  };
  co_return co_await run_blocking(std::move(work));
}

Task<Result<std::vector<std::string>>> list_skill_names() {
  auto root = skills_root();
  if (!root) co_return std::unexpected(root.error());
  co_return co_await list_skill_names_in(std::move(*root));
}

Result<fs::path> relative_skill_path(std::string_view name) {
  fs::path out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find_first_of("/\\", start);
    const std::string_view segment = name.substr(start, end == std::string_view::npos ? name.npos : end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != segment.npos ||
        segment.find(':') != segment.npos || segment.back() == ' ' || segment.back() == '.') {
      return fail("Invalid relative skill path");
    }
    out /= fs::path(std::string(segment));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

Result<fs::path> canonicalize_via_ancestor(const fs::path& path) {
  std::error_code ec;
  if (fs::path resolved = fs::canonical(path, ec); !ec) return resolved;
  fs::path current = path.lexically_normal();
  std::vector<fs::path> missing;
  while (true) {
    if (fs::exists(current, ec)) {
      fs::path resolved = fs::canonical(current, ec);
      if (ec) return fail("canonicalize path ancestor: " + ec.message());
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
      return resolved;
    }
    // A trailing separator leaves an empty last component; step over it.
    if (!current.has_filename() && current.has_relative_path()) current = current.parent_path();
    if (!current.has_filename() || !current.has_parent_path() || current.parent_path() == current) {
      return fail("cannot resolve path ancestor");
    }
    missing.push_back(current.filename());
    current = current.parent_path();
  }
}

Status ensure_inside(const fs::path& base, const fs::path& target) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path resolved_base, canonicalize_via_ancestor(base));
  TAVRIN_ASSIGN_OR_RETURN(fs::path resolved_target, canonicalize_via_ancestor(target));
  auto b = resolved_base.begin();
  auto t = resolved_target.begin();
  for (; b != resolved_base.end(); ++b, ++t) {
    if (b->empty()) continue;
    if (t == resolved_target.end() || *b != *t) return fail(std::string(kEscapedText));
  }
  return Status{};
}

Task<Status> ensure_inside_skills_root(fs::path base, fs::path target) {
  auto work = [base, target] { return ensure_inside(base, target); };
  co_return co_await run_blocking(std::move(work));
}

Task<Result<fs::path>> find_skill_entry_file(fs::path path) {
  auto work = [path] { return entry_file_of(path); };
  co_return co_await run_blocking(std::move(work));
}

bool is_entry_file_name(std::string_view name) { return ascii_iequals(name, "skill.md"); }

std::optional<std::string> front_matter_value(std::string_view text, std::string_view key) {
  std::size_t open = 0;
  if (text.starts_with("---\n")) {
    open = 4;
  } else if (text.starts_with("---\r\n")) {
    open = 5;
  } else {
    return std::nullopt;
  }
  // Searched after the opening line's own line feed, so a closing line right after it is not one.
  const std::size_t close = text.find("\n---", open);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view block = text.substr(open, close - open);
  while (!block.empty()) {
    const std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !ascii_iequals(trim_unicode_space(line.substr(0, colon)), key)) continue;
    std::string_view value = trim_unicode_space(line.substr(colon + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

Result<platform::UniqueFd> open_library_folder(const fs::path& root, const fs::path& folder) {
  platform::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return fail(errno_error(root.string(), errno));
  TAVRIN_ASSIGN_OR_RETURN(fs::path base, platform::final_path(root_fd.get()));
  // The folder as it resolves now, walked down from the opened root one name at a time without
  // following a link: a link put on the way after the folder was checked is refused, not followed out.
  TAVRIN_ASSIGN_OR_RETURN(fs::path resolved, canonicalize_via_ancestor(folder));
  const fs::path below = resolved.lexically_relative(base);
  if (below.empty() || *below.begin() == "..") return fail(std::string(kEscapedText), "escaped");
  if (below == ".") return root_fd;
  auto opened = platform::open_beneath(root_fd.get(), below, O_PATH | O_DIRECTORY);
  if (!opened && opened.error().code() == "refused_path_type") return fail(std::string(kEscapedText), "escaped");
  return opened;
}

std::string library_failure_text(std::string_view prefix, const Error& error) {
  if (!error.code().starts_with("errno:")) return error.what();
  return std::string(prefix) + removal_errno_text(std::atoi(error.code().c_str() + 6));
}

Result<platform::UniqueFd> make_library_folder(const fs::path& root, const fs::path& folder, std::string_view prefix) {
  auto above = open_library_folder(root, folder.parent_path());
  if (!above) return fail(library_failure_text(prefix, above.error()));
  const std::string name = folder.filename().string();
  if (::mkdirat(above->get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
    return fail(std::string(prefix) + removal_errno_text(errno));
  }
  auto made = open_library_folder(root, folder);
  if (!made) return fail(library_failure_text(prefix, made.error()));
  return made;
}

Status remove_skill_folder(const fs::path& root, const fs::path& folder) {
  auto parent = open_library_folder(root, folder.parent_path());
  if (!parent) return fail(library_failure_text("remove skill: ", parent.error()));
  const std::string name = folder.filename().string();
  struct stat st {};
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail("remove skill: " + removal_errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("remove skill: " + removal_errno_text(ENOTDIR));
  if (Status removed = platform::remove_tree_at(parent->get(), name); !removed) {
    return fail(library_failure_text("remove skill: ", removed.error()));
  }
  return Status{};
}

Task<Result<std::vector<std::string>>> remove_skill_in(fs::path root, std::string name) {
  std::error_code ec;
  if (!fs::exists(root, ec)) co_return std::vector<std::string>{};
  auto relative = relative_skill_path(name);
  if (!relative) co_return std::unexpected(relative.error());
  const fs::path folder = root / *relative;
  if (!fs::exists(fs::symlink_status(folder, ec))) co_return fail("Skill '" + name + "' not found");
  if (Status inside = co_await ensure_inside_skills_root(root, folder); !inside) co_return std::unexpected(inside.error());
  auto removal = [root, folder] { return remove_skill_folder(root, folder); };
  if (Status removed = co_await run_blocking(std::move(removal)); !removed) co_return std::unexpected(removed.error());
  co_return co_await list_skill_names_in(std::move(root));
}

Task<Result<fs::path>> skill_folder_in(fs::path root, std::string name) {
  auto relative = relative_skill_path(name);
  if (!relative) co_return std::unexpected(relative.error());
  const fs::path folder = root / *relative;
  if (Status inside = co_await ensure_inside_skills_root(root, folder); !inside) co_return std::unexpected(inside.error());
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) co_return fail("Skill folder '" + name + "' not found");
  co_return folder;
}

}  // namespace tavrin::codex
