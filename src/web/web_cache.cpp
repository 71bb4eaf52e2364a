#include "web/web_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "platform/account_context.hpp"
#include "platform/file_lock.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::web {
namespace {

namespace fs = std::filesystem;

Error io_error(const std::error_code& ec) { return Error(ec.message()); }

bool valid_extension(std::string_view extension) {
  return !extension.empty() && extension.size() <= 10 && std::all_of(extension.begin(), extension.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::error_code(errno, std::generic_category()).message());
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates a new file of its own (never an existing one) and writes `content`; the path once done.
Result<fs::path> write_new_file(const fs::path& folder, std::string_view content, std::string_view extension) {
  for (int attempt = 0;; ++attempt) {
    TAVRIN_ASSIGN_OR_RETURN(std::string random, random_name(6));
    const fs::path path = folder / ("tavrin-web-" + random + "." + std::string(extension));
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST && attempt < 16) continue;
      return fail(std::error_code(errno, std::generic_category()).message());
    }
    Status written = write_all(fd.get(), content);
    if (written && ::fsync(fd.get()) != 0) written = fail(std::error_code(errno, std::generic_category()).message());
    if (!written) {
      std::error_code ignored;
      fs::remove(path, ignored);
      return std::unexpected(std::move(written).error());
    }
    if (::close(fd.release()) != 0) {
      const std::string reason = std::error_code(errno, std::generic_category()).message();
      std::error_code ignored;
      fs::remove(path, ignored);
      return fail("failed to persist temporary file: " + reason);
    }
    return path;
  }
}

}  // namespace

Result<fs::path> web_cache_dir() {
  TAVRIN_ASSIGN_OR_RETURN(std::string account, platform::current_account_id());
  TAVRIN_ASSIGN_OR_RETURN(fs::path profile, platform::profile_dir_for_user(account));
  return profile / "cache" / "web";
}

Status prune_web_cache(const fs::path& folder, const fs::path& new_file, const WebCacheLimits& limits) {
  struct Entry {
    fs::path path;
    fs::file_time_type modified;
    std::uint64_t size = 0;
  };
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(io_error(ec));
  const auto now = fs::file_time_type::clock::from_sys(limits.clock->system_now());
  std::vector<Entry> kept;
  std::uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec));
    const fs::path path = it->path();
    if (!path.filename().string().starts_with("tavrin-web-")) continue;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return std::unexpected(io_error(ec));
    if (!fs::is_regular_file(status)) continue;
    Entry entry{path, fs::last_write_time(path, ec), 0};
    if (ec) return std::unexpected(io_error(ec));
    entry.size = fs::file_size(path, ec);
    if (ec) return std::unexpected(io_error(ec));
    const bool is_new = path == new_file;
    // A modification time in the future counts as no age at all.
    const auto age = entry.modified > now ? fs::file_time_type::duration::zero() : now - entry.modified;
    if (!is_new && age > limits.max_age) {
      fs::remove(path, ec);
      if (ec) return std::unexpected(io_error(ec));
      continue;
    }
    total += entry.size;
    if (!is_new) kept.push_back(std::move(entry));
  }
  if (ec) return std::unexpected(io_error(ec));
  std::sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  for (const Entry& entry : kept) {
    if (total <= limits.max_total_bytes) break;
    fs::remove(entry.path, ec);
    if (ec) return std::unexpected(io_error(ec));
    total -= entry.size;
  }
  return {};
}

Result<std::string> save_to_web_cache(std::string_view content, std::string_view extension) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path folder, web_cache_dir());
  if (!valid_extension(extension)) return fail("Invalid cache file extension");
  if (content.size() > kWebCacheMaxFileBytes) return fail("Extracted content exceeds the web cache size limit");

  try {
    std::error_code ec;
    // Pages the user read: the folder is the owner's alone, whatever the umask. A link in its place is
    // refused below with its own text.
    if (!fs::is_symlink(fs::symlink_status(folder, ec))) {
      if (Status made = ensure_private_dir(folder); !made) return std::unexpected(std::move(made).error());
    }
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (ec) return std::unexpected(io_error(ec));
    if (!fs::is_directory(status)) return fail("Web cache path must be a directory, not a link");
    // Every writer of the folder, in this process or another (each tool server is a process of its own),
    // writes and prunes under the folder's lock, so two prunes never race over the same files.
    auto locked = platform::lock_folder(folder);
    if (!locked) {
      if (locked.error().code() == "not_directory") return fail("Web cache path must be a directory, not a link");
      return std::unexpected(std::move(locked).error());
    }

    TAVRIN_ASSIGN_OR_RETURN(fs::path path, write_new_file(folder, content, extension));
    if (Status pruned = prune_web_cache(folder, path); !pruned) {
      fs::remove(path, ec);
      return std::unexpected(std::move(pruned).error());
    }
    return path.string();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace tavrin::web
