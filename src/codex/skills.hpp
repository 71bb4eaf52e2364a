// The agent's skill library: the folders below `<agent home>/skills` that hold a `SKILL.md`. The tree is
// the library; every operation reads it afresh. A skill's name is its folder's path below the root,
// joined with "/", and every path built from a name is checked to stay inside the library.
//
//   auto root = skills_root();                                   // created when missing
//   auto folder = *root / *relative_skill_path(name);
//   co_await ensure_inside_skills_root(*root, folder);           // before touching its files
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::codex {

// `<home>/skills`, created with its parents ("create skills dir: <error>").
[[nodiscard]] Result<std::filesystem::path> skills_root_in(const std::filesystem::path& home);
// The active account's library root; the agent home's failure texts unchanged.
[[nodiscard]] Result<std::filesystem::path> skills_root();

// Every skill folder below `root`, not entering links or skill folders, sorted by byte order. A missing
// root lists nothing; any read failure ends the listing with the system's text.
[[nodiscard]] Task<Result<std::vector<std::string>>> list_skill_names_in(std::filesystem::path root);
[[nodiscard]] Task<Result<std::vector<std::string>>> list_skill_names();

// The name split at "/" and "\"; "Invalid relative skill path" for an empty, ".", ".." segment, one
// holding NUL or ":", or one ending in a space or dot.
[[nodiscard]] Result<std::filesystem::path> relative_skill_path(std::string_view name);

// The resolved form of a path whose tail need not exist yet: its nearest existing ancestor resolved,
// the missing components appended.
[[nodiscard]] Result<std::filesystem::path> canonicalize_via_ancestor(const std::filesystem::path& path);
// "Resolved skill path escaped the skills directory" unless the resolved target lies in the resolved base.
[[nodiscard]] Status ensure_inside(const std::filesystem::path& base, const std::filesystem::path& target);
[[nodiscard]] Task<Status> ensure_inside_skills_root(std::filesystem::path base, std::filesystem::path target);

// "skill.md" in any ASCII letter case: the name of a skill's entry file.
bool is_entry_file_name(std::string_view name);

// The entry file of a file or folder chosen for import: a file named SKILL.md in any letter case, or the
// one such file directly in the folder.
[[nodiscard]] Task<Result<std::filesystem::path>> find_skill_entry_file(std::filesystem::path path);

// A `key: value` line of the leading "---" block (key in any ASCII case; surrounding spaces and double
// quotes stripped; empty values passed over). A line reader, not YAML.
std::optional<std::string> front_matter_value(std::string_view text, std::string_view key);

inline constexpr std::string_view kEscapedText = "Resolved skill path escaped the skills directory";

// The folder `folder` (at or below `root`, links it passes resolved as they are now) opened by walking down
// from `root` one name at a time without following a link, so that a link put on the way after a check is
// refused (kEscapedText, code "escaped") rather than followed out of the library. System failures carry
// the code "errno:<n>"; resolution failures their own text.
[[nodiscard]] Result<platform::UniqueFd> open_library_folder(const std::filesystem::path& root,
                                                             const std::filesystem::path& folder);
// The text of a failure of open_library_folder or of a call on its folder: `prefix` and the system's text
// for a system failure, the failure's own text otherwise.
std::string library_failure_text(std::string_view prefix, const Error& error);
// The folder `folder` below `root` made when missing (its parent must exist) and opened as open_library_folder
// opens it; every failure reads `prefix` and the cause.
[[nodiscard]] Result<platform::UniqueFd> make_library_folder(const std::filesystem::path& root,
                                                             const std::filesystem::path& folder,
                                                             std::string_view prefix);

// Deletes the folder `folder` below `root` with everything in it, links removed as links. The way down
// from `root` is walked without following a link, so a link put there after the name was checked is
// refused ("Resolved skill path escaped the skills directory") rather than followed out of the library.
// "remove skill: " and the system's text otherwise, also when `folder` is a file or a link.
[[nodiscard]] Status remove_skill_folder(const std::filesystem::path& root, const std::filesystem::path& folder);
// The library after deleting the named folder with everything in it.
[[nodiscard]] Task<Result<std::vector<std::string>>> remove_skill_in(std::filesystem::path root, std::string name);
// The named skill's folder, checked to exist and to lie in the library, ready for the opener.
[[nodiscard]] Task<Result<std::filesystem::path>> skill_folder_in(std::filesystem::path root, std::string name);

}  // namespace tavrin::codex
