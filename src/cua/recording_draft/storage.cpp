#include "cua/recording_draft/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "platform/account_context.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

Error storage_errno(int err) { return storage_io_error(std::strerror(err)); }

Result<fs::path> profile_relative_path(std::string_view relative) {
  auto profile = platform::current_profile_dir();
  if (!profile) return std::unexpected(as_storage_agent_error(profile.error()));
  return *profile / fs::path(relative);
}

Status write_every_byte(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(storage_errno(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Error storage_agent_error(std::string_view message) {
  return Error("agent error: " + std::string(message), std::string(kStorageAgentErrorCode));
}
Error storage_io_error(std::string_view message) {
  return Error("io error: " + std::string(message), std::string(kStorageIoErrorCode));
}
Error storage_json_error(std::string_view message) {
  return Error("json error: " + std::string(message), std::string(kStorageJsonErrorCode));
}
Error as_storage_agent_error(const Error& error) {
  if (error.code() == kStorageAgentErrorCode) return error;
  return storage_agent_error(error.what());
}

Result<fs::path> draft_file_path() { return profile_relative_path("workflow-drafts/current.json"); }
Result<fs::path> batch_cache_dir() { return profile_relative_path("cache/batch"); }
Result<fs::path> conversation_log_dir() { return profile_relative_path("conversation"); }
Result<fs::path> share_cache_dir() { return profile_relative_path("cache/share"); }

Result<std::string> random_name_suffix() {
  auto suffix = random_name(6);
  if (!suffix) return std::unexpected(storage_io_error(suffix.error().what()));
  return suffix;
}

namespace storage_detail {

Status replace_in_folder(int dir, const fs::path& target, std::string_view bytes) {
  const std::string name = target.filename().string();
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_name_suffix());
    temporary = ".tmp" + suffix;
    fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(storage_errno(errno));
  }
  if (fd < 0) return std::unexpected(storage_errno(EEXIST));

  auto written = [&]() -> Status {
    // The umask may have taken bits away; the file is the owner's alone either way.
    if (::fchmod(fd, 0600) != 0) return std::unexpected(storage_errno(errno));
    TAVRIN_RETURN_IF_ERROR(write_every_byte(fd, bytes));
    if (auto flushed = fsync_file(fd); !flushed) return std::unexpected(storage_io_error(flushed.error().message()));
    const int closing = ::close(fd);
    fd = -1;
    if (closing != 0 && errno != EINTR) return std::unexpected(storage_errno(errno));
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return std::unexpected(storage_errno(errno));
    return {};
  }();
  if (fd >= 0) ::close(fd);
  if (!written) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return written;
  }
  // The file is in place once the rename is done: reporting a failed flush of the folder as a failed write
  // would have the caller report unsaved, or retry, what is already written.
  ignore_error(fsync_file(dir), "the file is in place; the flush only makes the rename outlast a power cut");
  return {};
}

}  // namespace storage_detail

Status write_file_atomically(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.parent_path();
  if (folder.empty() || !target.has_filename()) return std::unexpected(storage_agent_error("Missing storage directory"));
  if (auto made = ensure_private_dir(folder); !made) return std::unexpected(storage_io_error(made.error().what()));
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(storage_errno(errno));
  return storage_detail::replace_in_folder(dir.get(), target, bytes);
}

}  // namespace tavrin::cua
