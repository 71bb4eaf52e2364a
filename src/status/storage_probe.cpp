#include "status/storage_probe.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/code_points.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace tavrin::status {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCanaryContent = "tavrin-status";
constexpr int kCanaryNames = 65'536;

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::string os_error(const std::error_code& error) { return fmt::format("{} (os error {})", error.message(), error.value()); }

std::optional<std::uint64_t> free_bytes(const fs::path& folder, std::string* error) {
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) {
    if (error) *error = os_error(errno);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
}

// The components that name a folder, without empty and "." ones.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == "." || text == "/") continue;
    out.push_back(text);
  }
  return out;
}

// Fails without randomness: a canary name another process can guess is one it can plant first.
Result<std::string> canary_name() {
  TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_name(6));
  return ".tavrin-status-" + suffix + ".tmp";
}

// Deleted, or already gone.
bool gone(int code) { return code == ENOENT || code == ENOTDIR; }

}  // namespace

std::string probe_path_text(const fs::path& path) { return lossy_utf8(path.string()); }

std::string quoted_probe_path(const fs::path& path) {
  std::string out = "\"";
  for (char32_t c : utf8_code_points(probe_path_text(path))) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  return out + "\"";
}

StorageProbeResult probe_storage(const fs::path& folder, PendingCanary& pending) {
  StorageProbeResult result;
  if (pending.path) {
    if (::unlink(pending.path->c_str()) == 0 || gone(errno)) {
      pending = {};
    } else {
      const int code = errno;
      result.available = free_bytes(folder, nullptr);
      if (pending.earlier_error && components(pending.path->parent_path()) == components(folder)) {
        result.write_error = pending.earlier_error;
      }
      result.cleanup_error = fmt::format("delete write canary {}: {}", probe_path_text(*pending.path), os_error(code));
      result.skipped = true;
      return result;
    }
  }

  std::optional<std::string> failure;
  std::error_code made;
  fs::create_directories(folder, made);
  if (made) failure = fmt::format("create {}: {}", probe_path_text(folder), os_error(made));
  std::optional<std::uint64_t> available;
  if (!failure) {
    std::string error;
    available = free_bytes(folder, &error);
    if (!available) failure = fmt::format("available space for {}: {}", probe_path_text(folder), error);
  }
  if (!failure) {
    int fd = -1;
    fs::path canary;
    int code = EEXIST;
    std::optional<std::string> no_name;
    for (int tries = 0; tries < kCanaryNames && fd < 0 && code == EEXIST; ++tries) {
      Result<std::string> name = canary_name();
      if (!name) {
        no_name = name.error().what();
        break;
      }
      canary = folder / *name;
      fd = ::open(canary.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0) code = errno;
    }
    if (no_name) {
      failure = fmt::format("create write canary: {}", *no_name);
    } else if (fd < 0) {
      failure = code == EEXIST
                    ? fmt::format("create write canary: too many temporary files exist at path {}", quoted_probe_path(folder))
                    : fmt::format("create write canary: {} at path {}", os_error(code), quoted_probe_path(canary));
    } else {
      std::string_view left = kCanaryContent;
      while (!left.empty() && !failure) {
        const ssize_t wrote = ::write(fd, left.data(), left.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
          failure = fmt::format("write canary {}: {}", probe_path_text(canary),
                                wrote == 0 ? std::string("failed to write whole buffer") : os_error(errno));
        } else {
          left.remove_prefix(static_cast<std::size_t>(wrote));
        }
      }
      if (!failure && ::fsync(fd) != 0) failure = fmt::format("fsync canary {}: {}", probe_path_text(canary), os_error(errno));
      // Deleted while still open, then closed: the canary never outlives the check unseen.
      if (::unlink(canary.c_str()) != 0) {
        const int unlink_code = errno;
        pending = PendingCanary{canary, failure};
        result.cleanup_error = fmt::format("delete write canary: {} at path {}", os_error(unlink_code), quoted_probe_path(canary));
      }
      ::close(fd);
    }
  }
  if (!failure) {
    result.available = available;
    return result;
  }
  result.available = free_bytes(folder, nullptr);
  result.write_error = std::move(failure);
  return result;
}

bool matches_extension_list(const std::vector<std::string>& extensions, const fs::path& path) {
  if (extensions.empty()) return true;
  // The last named component: a trailing separator or "." still names the file before it.
  std::string name;
  for (const fs::path& part : path) {
    const std::string text = part.string();
    if (!text.empty() && text != ".") name = text;
  }
  if (name.empty() || name == "/" || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(extension)) return false;
  std::string lowered(extension);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string& entry : extensions) {
    if (entry == lowered) return true;
  }
  return false;
}

}  // namespace tavrin::status
