#include "database/storage/private_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "database/storage/utf8.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::database::storage {

namespace fs = std::filesystem;
using platform::UniqueFd;

std::string os_error_text(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

std::string private_storage_message(const fs::path& folder, std::string_view details) {
  return fmt::format(
      "Tavrin could not prepare private storage at {}. Check this folder's ownership and permissions, or use a "
      "local disk that supports private file permissions, then restart Tavrin and try again. The existing file "
      "has not been replaced. Details: {}",
      folder.string(), details);
}

namespace private_storage_detail {

// The errno an Error from the core or platform layers carries ("errno:<n>"), or 0.
int errno_of(const Error& error) {
  std::string_view code = error.code();
  if (!code.starts_with("errno:")) return 0;
  code.remove_prefix(6);
  int value = 0;
  std::from_chars(code.data(), code.data() + code.size(), value);
  return value;
}

bool is_permission_denied(int err) { return err == EACCES || err == EPERM; }

// The text of a failure: "<system message> (os error <n>)" for an OS failure, else its own text.
std::string failure_text(const Error& error) {
  int err = errno_of(error);
  return err != 0 ? os_error_text(err) : error.what();
}

// A random 64-bit number for temporary names; collisions only cost an attempt. Without randomness the write
// fails rather than use a name another process could guess and plant first.
Result<std::uint64_t> random_u64() {
  std::uint64_t value = 0;
  TAVRIN_RETURN_IF_ERROR(fill_random(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value)));
  return value;
}

// The file name used in a temporary name: the target's own, or "secret" when it has none or it is
// not valid UTF-8.
std::string temporary_stem(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return "secret";
  if (!is_valid_utf8(name)) return "secret";
  return name;
}

Status write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno), fmt::format("errno:{}", errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Opens `folder` (absolute, lexically normal) as a directory below the app data root, creating the
// missing folders 0700 and refusing a link anywhere below the root. The root itself is created
// owner-only when missing.
Result<UniqueFd> open_folder_in_data_root(const fs::path& folder, const fs::path& data_root) {
  auto root = data_root.empty() ? platform::app_data_root() : Result<fs::path>(data_root);
  if (!root || !root->is_absolute()) return fail("The app data folder is unavailable");
  fs::path root_norm = root->lexically_normal();
  if (root_norm.has_filename() == false) root_norm = root_norm.parent_path();
  fs::path relative = folder.lexically_relative(root_norm);
  if (relative.empty() || *relative.begin() == "..") {
    return fail("Refusing to protect a folder outside the app data folder", "outside_data_root");
  }
  // A data folder kept elsewhere through a link of its own is used where the link leads; links below it
  // stay refused.
  TAVRIN_ASSIGN_OR_RETURN(fs::path root_folder, platform::make_private_dir_through_link(root_norm));
  UniqueFd root_fd(::open(root_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd) return fail(errno_error(root_norm.string(), errno));
  if (relative == ".") return root_fd;

  auto opened = platform::open_beneath(root_fd.get(), relative, O_RDONLY | O_DIRECTORY, 0, true);
  if (!opened && errno_of(opened.error()) == ENOENT) {
    // The last folder is missing: create it in its (now existing) parent.
    UniqueFd parent;
    fs::path parent_rel = relative.parent_path();
    if (parent_rel.empty()) {
      parent = UniqueFd(::dup(root_fd.get()));
    } else {
      TAVRIN_ASSIGN_OR_RETURN(parent, platform::open_beneath(root_fd.get(), parent_rel, O_RDONLY | O_DIRECTORY, 0, true));
    }
    if (!parent) return fail(errno_error(folder.string(), errno));
    if (::mkdirat(parent.get(), relative.filename().c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(errno_error(folder.string(), errno));
    }
    opened = platform::open_beneath(root_fd.get(), relative, O_RDONLY | O_DIRECTORY, 0, true);
  }
  if (!opened && errno_of(opened.error()) == ENOTDIR) {
    // O_DIRECTORY|O_NOFOLLOW on a link to a folder reports "not a directory": a link all the same.
    struct stat st{};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return fail(std::string(platform::kRefusedPrivatePathType), "refused_path_type");
    }
  }
  return opened;
}

// Owner-only mode on an open folder or file of the current user.
Status make_owner_only(int fd, platform::PathKind kind) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(errno_error("stat", errno));
  bool is_dir = S_ISDIR(st.st_mode);
  if ((kind == platform::PathKind::directory) != is_dir || (!is_dir && !S_ISREG(st.st_mode))) {
    return fail(std::string(platform::kRefusedPrivatePathType), "refused_path_type");
  }
  if (st.st_uid != ::geteuid()) return fail(errno_error("owned by another user", EPERM));
  mode_t wanted = is_dir ? 0700 : 0600;
  if ((st.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) return fail(errno_error("chmod", errno));
  return {};
}

}  // namespace private_storage_detail

using namespace private_storage_detail;

Status apply_private_acl(const fs::path& path, bool folder_expected, std::string_view sid) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error_text(errno), fmt::format("errno:{}", errno));
  bool kind_ok = folder_expected ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (S_ISLNK(st.st_mode) || !kind_ok) {
    return fail(std::string(platform::kRefusedPrivatePathType), "refused_path_type");
  }
  if (sid != platform::current_user_sid()) {
    return fail(fmt::format("Failed to protect {} with a current-user ACL: OS error {}", path.string(), EPERM));
  }
  auto applied = platform::apply_private_mode(
      path, folder_expected ? platform::PathKind::directory : platform::PathKind::file);
  if (!applied) {
    if (applied.error().code() == "refused_path_type") return applied;
    int err = errno_of(applied.error());
    return fail(fmt::format("Failed to protect {} with a current-user ACL: OS error {}", path.string(),
                            err != 0 ? err : EPERM));
  }
  return {};
}

Status replace_file_atomically(const fs::path& temporary, const fs::path& target) {
  // One rename and no second try: a caller that meets the failure still holds its temporary file and decides.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return fail("Failed to atomically replace secret: " + os_error_text(errno));
  }
  constexpr std::string_view why = "the rename is done; the flush only makes it outlast a power cut";
  const fs::path target_folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path temporary_folder = temporary.has_parent_path() ? temporary.parent_path() : fs::path(".");
  ignore_error(fsync_directory(target_folder), why);
  if (temporary_folder != target_folder) ignore_error(fsync_directory(temporary_folder), why);
  return {};
}

Status write_private_file(const fs::path& target, ByteView bytes, const fs::path& data_root) {
  std::error_code ec;
  fs::path absolute_target = fs::absolute(target, ec).lexically_normal();
  if (ec) return fail(fmt::format("Failed to create dir {}: {}", target.parent_path().string(), os_error_text(ec.value())));
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::path absolute_folder = absolute_target.parent_path();

  // Steps: folder (created and protected), temporary file, write, flush, rename.
  auto dir = open_folder_in_data_root(absolute_folder, data_root);
  if (!dir) {
    const Error& error = dir.error();
    int err = errno_of(error);
    if (error.code() == "refused_path_type" || error.code() == "outside_data_root" || error.code() == "foreign_owner" ||
        is_permission_denied(err)) {
      return fail(private_storage_message(folder, failure_text(error)));
    }
    return fail(fmt::format("Failed to create dir {}: {}", folder.string(), failure_text(error)));
  }
  if (auto protected_dir = make_owner_only(dir->get(), platform::PathKind::directory); !protected_dir) {
    return fail(private_storage_message(folder, failure_text(protected_dir.error())));
  }
  return private_storage_detail::replace_in_folder(*dir, folder, target, bytes);
}

namespace private_storage_detail {

Status replace_in_folder(const UniqueFd& dir, const fs::path& folder, const fs::path& target, ByteView bytes) {
  using Step = FolderReplaceFailure::Step;
  const std::string stem = temporary_stem(target);
  FolderReplaceOptions options;
  options.temporary_name = [&stem]() -> Result<std::string> {
    TAVRIN_ASSIGN_OR_RETURN(std::uint64_t random, random_u64());
    return fmt::format(".{}.{}.{}.tmp", stem, ::getpid(), random);
  };
  options.protect = [](int fd) { return make_owner_only(fd, platform::PathKind::file); };
  auto replaced = tavrin::replace_in_folder(dir.get(), target.filename().string(), bytes, options);
  if (replaced) return {};
  const FolderReplaceFailure& failure = replaced.error();
  const fs::path temp_path = folder / failure.temporary;
  switch (failure.step) {
    case Step::name:
      return fail(fmt::format("Failed to allocate temporary secret for {}: {}", target.string(), failure.cause.what()));
    case Step::create:
      if (failure.error == EEXIST) return fail(fmt::format("Failed to allocate temporary secret for {}", target.string()));
      if (is_permission_denied(failure.error)) return fail(private_storage_message(folder, os_error_text(failure.error)));
      return fail(fmt::format("Failed to create temporary secret for {}: {}", target.string(), os_error_text(failure.error)));
    case Step::protect:
      return fail(private_storage_message(folder, failure_text(failure.cause)));
    case Step::write:
    case Step::close:
      return fail(fmt::format("Failed to write {}: {}", temp_path.string(), os_error_text(failure.error)));
    case Step::sync:
      return fail(fmt::format("Failed to sync {}: {}", temp_path.string(), os_error_text(failure.error)));
    case Step::rename:
      return fail("Failed to atomically replace secret: " + os_error_text(failure.error));
  }
  return fail("Failed to atomically replace secret");
}

}  // namespace private_storage_detail

Status write_private_profile_file(const fs::path& target, ByteView bytes, bool protect_existing_folder) {
  std::error_code ec;
  const fs::path absolute_target = fs::absolute(target, ec).lexically_normal();
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (ec || !absolute_target.has_filename()) {
    return fail(fmt::format("Failed to create dir {}: {}", folder.string(), os_error_text(ec ? ec.value() : EINVAL)));
  }
  const fs::path absolute_folder = absolute_target.parent_path();
  // The nearest existing ancestor is opened as named (it is the user's own path); every folder below it is
  // made here, 0700, and opened without following a link.
  std::vector<std::string> to_make{absolute_folder.filename().string()};
  fs::path existing = absolute_folder.parent_path();
  UniqueFd dir(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (!dir && errno == ENOENT && existing.has_relative_path()) {
    to_make.push_back(existing.filename().string());
    existing = existing.parent_path();
    dir.reset(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir) return fail(fmt::format("Failed to create dir {}: {}", folder.string(), os_error_text(errno)));
  for (auto name = to_make.rbegin(); name != to_make.rend(); ++name) {
    const bool created = ::mkdirat(dir.get(), name->c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
      return fail(fmt::format("Failed to create dir {}: {}", folder.string(), os_error_text(errno)));
    }
    UniqueFd next(::openat(dir.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      if (err == ENOTDIR || err == ELOOP) return fail(private_storage_message(folder, std::string(platform::kRefusedPrivatePathType)));
      return fail(fmt::format("Failed to create dir {}: {}", folder.string(), os_error_text(err)));
    }
    const bool is_target_folder = std::next(name) == to_make.rend();
    if (created || (is_target_folder && protect_existing_folder)) {
      if (auto protected_dir = make_owner_only(next.get(), platform::PathKind::directory); !protected_dir) {
        return fail(private_storage_message(folder, failure_text(protected_dir.error())));
      }
    }
    dir = std::move(next);
  }
  return private_storage_detail::replace_in_folder(dir, folder, target, bytes);
}

// ---------------------------------------------------------------------------------------------
// Capture files

namespace private_storage_detail {
std::mutex g_capture_mutex;
std::set<fs::path> g_protected_capture_folders;  // guarded by g_capture_mutex
}  // namespace private_storage_detail

Status create_private_capture_file(const fs::path& target, ByteView bytes, CaptureFlush flush) {
  fs::path folder = target.parent_path();
  if (folder.empty()) return fail("Capture has no directory");
  {
    std::lock_guard lock(g_capture_mutex);
    std::error_code ec;
    bool existed = fs::exists(fs::symlink_status(folder, ec));
    // The folders made on the way (the machine's, the kind's) are owner-only too, whatever the umask.
    if (!existed && !ensure_private_dir(folder)) return fail("Cannot create capture directory");
    // Something other than a folder (a file, a dangling link) in the folder's place cannot become one.
    if (existed && !fs::is_directory(folder, ec)) return fail("Cannot create capture directory");
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) return fail("Cannot resolve capture directory");
    if (!existed || g_protected_capture_folders.empty() || !g_protected_capture_folders.contains(canonical)) {
      TAVRIN_RETURN_IF_ERROR(apply_private_acl(folder, true, platform::current_user_sid()));
      g_protected_capture_folders.insert(canonical);
    }
  }

  UniqueFd file;
  fs::path temp;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    Result<std::string> suffix = random_name(6);
    if (!suffix) break;
    temp = folder / (".tmp" + *suffix);
    file.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) break;
  }
  if (!file) return fail("Cannot create capture file");
  // Captures are written many times a minute: no flush to disk, a crash may lose the newest one.
  if (!write_all(file.get(), bytes) || (flush == CaptureFlush::before_replace && !fsync_file(file.get()))) {
    file.reset();
    ::unlink(temp.c_str());
    return fail("Cannot write capture file");
  }
  file.reset();
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return fail("Cannot replace capture file");
  }
  if (flush == CaptureFlush::before_replace) {
    ignore_error(fsync_directory(folder), "the new file is whole on disk; the flush only makes the rename last");
  }
  return {};
}

}  // namespace tavrin::database::storage
