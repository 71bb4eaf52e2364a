#include "platform/owner_only.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tavrin::platform {
namespace fs = std::filesystem;

namespace owner_only_detail {

Error refused_type() { return Error(std::string(kRefusedPrivatePathType), "refused_path_type"); }

bool kind_matches(mode_t mode, PathKind expected) {
  return expected == PathKind::directory ? S_ISDIR(mode) : S_ISREG(mode);
}

std::string proc_fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// Refuses anything but a regular file behind `fd`, then clears the O_NONBLOCK that kept a FIFO from
// blocking the open, so the caller's reads wait as usual.
Result<UniqueFd> keep_regular_file(UniqueFd fd, const fs::path& path) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error(path.string(), errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", "invalid_input");
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace owner_only_detail

using namespace owner_only_detail;

std::string current_user_sid() { return fmt::format("uid:{}", ::geteuid()); }

Result<std::string> process_user_sid(pid_t pid) {
  // The "Uid:" line holds real, effective, saved and file-system ids; the effective one counts.
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  if (!status) return fail(fmt::format("read the user of process {}: no such process", pid), "not_found");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    unsigned long real = 0, effective = 0;
    if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) return fmt::format("uid:{}", effective);
  }
  return fail(fmt::format("read the user of process {}: no Uid line", pid));
}

Status apply_private_mode(const fs::path& path, PathKind expected) {
  // O_PATH with O_NOFOLLOW opens a link itself instead of its target, so the kind check sees the link.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(errno_error(path.string(), errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error(path.string(), errno));
  if (!kind_matches(st.st_mode, expected)) return fail(refused_type());
  if (st.st_uid != ::geteuid())
    return fail(fmt::format("{} is owned by another user (uid {})", path.string(), st.st_uid), "foreign_owner");
  const mode_t wanted = expected == PathKind::directory ? 0700 : 0600;
  if ((st.st_mode & 07777) == wanted) return {};
  // fchmod does not work on an O_PATH descriptor; its /proc link reaches the very inode opened above.
  if (::chmod(proc_fd_path(fd.get()).c_str(), wanted) != 0)
    return fail(errno_error(fmt::format("set owner-only mode on {}", path.string()), errno));
  return {};
}

Status make_private_dir(const fs::path& dir) {
  // Create missing ancestors one by one so that each folder made here is 0700 from its first moment.
  fs::path absolute = dir.is_absolute() ? dir : fs::absolute(dir);
  fs::path current;
  for (const auto& part : absolute.lexically_normal()) {
    current /= part;
    if (part.empty() || current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(errno_error(fmt::format("Failed to create dir {}", current.string()), errno));
  }
  return apply_private_mode(absolute, PathKind::directory);
}

Result<fs::path> make_private_dir_through_link(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    TAVRIN_RETURN_IF_ERROR(make_private_dir(dir));
    return dir;
  }
  std::error_code ec;
  fs::path target = fs::canonical(dir, ec);
  if (ec) return fail(errno_error(fmt::format("{} is a symbolic link to a folder that cannot be reached", dir.string()), ec.value()));
  TAVRIN_RETURN_IF_ERROR(make_private_dir(target));
  return target;
}

Status check_private(int fd, PathKind expected) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(errno_error("stat", errno));
  if (!kind_matches(st.st_mode, expected)) return fail(refused_type());
  if (st.st_uid != ::geteuid()) return fail(fmt::format("owned by another user (uid {})", st.st_uid), "foreign_owner");
  if ((st.st_mode & 077) != 0)
    return fail(fmt::format("permissions {:o} are wider than owner-only", st.st_mode & 07777), "wide_permissions");
  return {};
}

Result<fs::path> final_path(int fd) {
  std::error_code ec;
  fs::path target = fs::read_symlink(proc_fd_path(fd), ec);
  if (ec) return fail(errno_error("resolve the final path", ec.value()));
  return target;
}

Result<UniqueFd> open_regular_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(errno_error(path.string(), errno));
  return keep_regular_file(std::move(fd), path);
}

Result<UniqueFd> open_regular_file_no_links(const fs::path& path) {
  if (!path.is_absolute()) return fail("path must be absolute", "invalid_input");
  const fs::path relative = path.lexically_normal().relative_path();
  if (relative.empty()) return fail("not a regular file", "invalid_input");
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(errno_error("/", errno));
  TAVRIN_ASSIGN_OR_RETURN(UniqueFd fd, open_beneath(root.get(), relative, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  return keep_regular_file(std::move(fd), path);
}

Result<UniqueFd> open_beneath(int dir_fd, const fs::path& relative, int flags, mode_t mode, bool create_dirs) {
  if (relative.is_absolute() || relative.empty()) return fail("path must be relative", "invalid_input");
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail("path must not leave its folder", "invalid_input");
    parts.push_back(std::move(name));
  }
  if (parts.empty()) return fail("path must name an entry", "invalid_input");

  UniqueFd owned;  // the current folder when it is not the caller's
  int current = dir_fd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_PATH needs only search permission, so a folder the user may pass through but not list works.
    constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(current, parts[i].c_str(), kWalkFlags);
    if (next < 0 && errno == ENOENT && create_dirs) {
      if (::mkdirat(current, parts[i].c_str(), 0700) != 0 && errno != EEXIST)
        return fail(errno_error(parts[i], errno));
      next = ::openat(current, parts[i].c_str(), kWalkFlags);
    }
    if (next < 0) {
      int err = errno;
      // A link gives ELOOP; a link to a folder opened with O_DIRECTORY|O_NOFOLLOW gives ENOTDIR.
      struct stat st{};
      if (err == ELOOP || (err == ENOTDIR && ::fstatat(current, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(st.st_mode)))
        return fail(refused_type());
      return fail(errno_error(parts[i], err));
    }
    owned.reset(next);
    current = next;
  }
  UniqueFd fd(::openat(current, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    const int err = errno;
    // As on the way: with O_DIRECTORY a link gives ENOTDIR rather than ELOOP.
    struct stat st{};
    if (err == ELOOP || (err == ENOTDIR && ::fstatat(current, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(st.st_mode)))
      return fail(refused_type());
    return fail(errno_error(parts.back(), err));
  }
  if ((flags & O_PATH) != 0) {
    // With O_PATH, O_NOFOLLOW opens a link itself rather than failing.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_error(parts.back(), errno));
    if (S_ISLNK(st.st_mode)) return fail(refused_type());
  }
  return fd;
}

std::vector<std::string> folder_entry_names(int dir_fd) {
  std::vector<std::string> names;
  const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Result<UniqueFd> make_dirs_beneath(int dir_fd, const fs::path& relative) {
  constexpr int kFolder = O_PATH | O_DIRECTORY;
  auto opened = open_beneath(dir_fd, relative, kFolder, 0, true);
  if (opened || opened.error().code() != fmt::format("errno:{}", ENOENT)) return opened;
  // Every folder before the last now exists; the last is made in its parent, opened the same way.
  const fs::path parent_path = relative.lexically_normal().parent_path();
  const std::string name = relative.lexically_normal().filename().string();
  UniqueFd owned;
  int parent = dir_fd;
  if (!parent_path.empty()) {
    TAVRIN_ASSIGN_OR_RETURN(owned, open_beneath(dir_fd, parent_path, kFolder));
    parent = owned.get();
  }
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error(name, errno));
  return open_beneath(parent, name, kFolder);
}

namespace {

// Removes the entry `name` of the folder `parent` with everything below it, one name at a time
// relative to open folders: a link is removed as a link and never entered. Goes on past a failure and
// returns the first one; an entry that is already gone is no error.
Status remove_entry_at(int parent, const std::string& name) {
  struct stat st{};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Status{} : fail(errno_error(name, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno_error(name, errno));
    return {};
  }
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Status{} : fail(errno_error(name, errno));
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return fail(errno_error(name, errno));
  (void)fd.release();  // closedir closes it
  std::vector<std::string> children;
  // A listing that breaks off is no list of everything the folder holds.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view child = entry->d_name;
    if (child != "." && child != "..") children.emplace_back(child);
  }
  if (errno != 0) {
    const int err = errno;
    ::closedir(dir);
    return fail(errno_error(name, err));
  }
  Status first;
  for (const std::string& child : children) {
    Status removed = remove_entry_at(::dirfd(dir), child);
    if (!removed && first) first = std::move(removed);
  }
  ::closedir(dir);
  if (!first) return first;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(errno_error(name, errno));
  return {};
}

}  // namespace

Status remove_tree_at(int parent_fd, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return fail("path must name an entry below its folder", "invalid_input");
  return remove_entry_at(parent_fd, name);
}

Status remove_tree_beneath(const fs::path& root, const fs::path& relative) {
  const fs::path parent_path = relative.parent_path();
  const std::string name = relative.filename().string();
  if (relative.is_absolute() || name.empty() || name == "." || name == "..")
    return fail("path must name an entry below its folder", "invalid_input");
  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return errno == ENOENT ? Status{} : fail(errno_error(root.string(), errno));
  if (parent_path.empty()) return remove_entry_at(root_fd.get(), name);
  auto parent = open_beneath(root_fd.get(), parent_path, O_PATH | O_DIRECTORY);
  if (!parent) return parent.error().code() == fmt::format("errno:{}", ENOENT) ? Status{} : fail(parent.error());
  return remove_entry_at(parent->get(), name);
}

}  // namespace tavrin::platform
