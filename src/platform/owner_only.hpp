// Owner-only storage: folders 0700 and files 0600 owned by the current user, symbolic links and other
// unexpected kinds of entry refused, walks that never follow a link, and the final path of an open file.
// A user's "SID" on this platform is the text "uid:<n>".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::platform {

// The refusal given for a link or an entry of the wrong kind where private storage was asked for.
inline constexpr std::string_view kRefusedPrivatePathType =
    "Refusing a reparse point or unexpected private path type";

enum class PathKind { file, directory };

// "uid:<n>" for the effective user of this process.
[[nodiscard]] std::string current_user_sid();
// "uid:<n>" for the effective user of another process, read from /proc; fails when it is gone.
[[nodiscard]] Result<std::string> process_user_sid(pid_t pid);

// Makes an existing entry owner-only (0700 for a folder, 0600 for a file) without following a link.
// Refuses (code "refused_path_type", text kRefusedPrivatePathType) a link or an entry of another kind
// than `expected`, and (code "foreign_owner") an entry owned by another user.
[[nodiscard]] Status apply_private_mode(const std::filesystem::path& path, PathKind expected);

// Creates `dir` with its missing ancestors (the ones created here are 0700) and makes it owner-only
// as apply_private_mode does; an existing link or file in its place is refused.
[[nodiscard]] Status make_private_dir(const std::filesystem::path& dir);

// As make_private_dir, except that `dir` being itself a symbolic link (a data folder kept elsewhere) is
// followed once: the folder it leads to is made private and its path answered. Links above `dir` are
// followed as by any path; a link that cannot be reached fails.
[[nodiscard]] Result<std::filesystem::path> make_private_dir_through_link(const std::filesystem::path& dir);

// Checks an open descriptor: of the expected kind, owned by the current user and with no group or
// other permission bits. Nothing is changed.
[[nodiscard]] Status check_private(int fd, PathKind expected);

// The path the open file really lies at, links resolved (from /proc/self/fd).
[[nodiscard]] Result<std::filesystem::path> final_path(int fd);

// Opens a file for reading, following links; refuses folders and anything that is not a regular file
// with "not a regular file" (code "invalid_input"). A FIFO never blocks the open.
[[nodiscard]] Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// Opens an absolute path for reading without following a link in any of its components: the walk
// starts at "/" and opens one name at a time. A link anywhere is refused (code "refused_path_type",
// text kRefusedPrivatePathType); the end must be a regular file, else "not a regular file" (code
// "invalid_input"). ".." is taken lexically, which is exact on a walk that follows no link.
[[nodiscard]] Result<UniqueFd> open_regular_file_no_links(const std::filesystem::path& path);

// Opens `relative` beneath the folder `dir_fd` without following a link in any component
// (a link is refused with kRefusedPrivatePathType), and refuses absolute paths and ".." components.
// `flags` and `mode` are open(2)'s for the last component; O_CLOEXEC and O_NOFOLLOW are always added.
// With `create_dirs`, missing intermediate folders are created 0700.
[[nodiscard]] Result<UniqueFd> open_beneath(int dir_fd, const std::filesystem::path& relative, int flags,
                                            mode_t mode = 0600, bool create_dirs = false);

// Opens the folder `relative` beneath `dir_fd` (O_PATH), creating it and its missing ancestors 0700, as
// open_beneath walks: a link anywhere on the way, the last folder included, is refused.
[[nodiscard]] Result<UniqueFd> make_dirs_beneath(int dir_fd, const std::filesystem::path& relative);

// The names in the open folder `dir_fd` (any descriptor of it, O_PATH too), "." and ".." aside; none
// when it cannot be listed.
[[nodiscard]] std::vector<std::string> folder_entry_names(int dir_fd);

// Removes root/relative with everything below it without following a link: a link in a component of
// `relative` before its last is refused (nothing removed), links below are removed as links. `root`
// itself is resolved once. A missing entry, or a missing folder on the way, is no error; otherwise the
// first failure is returned after removing what could be removed.
[[nodiscard]] Status remove_tree_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);
// Removes the entry `name` of the open folder `parent_fd` with everything below it, as remove_tree_beneath
// does below the folder it walked to: a link is removed as a link and never entered.
[[nodiscard]] Status remove_tree_at(int parent_fd, const std::string& name);

}  // namespace tavrin::platform
