#include "app/timeline_deletion.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/ranges.h>

#include "app/setup.hpp"
#include "core/files.hpp"

namespace tavrin::app {
namespace fs = std::filesystem;

namespace {

Error errno_context(int errnum, std::string context) {
  return Error(std::strerror(errnum)).add_context(std::move(context));
}

}  // namespace

Result<std::vector<fs::path>> find_detached_timeline_folders(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return found;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kTimelineDetachedPrefix)) continue;
    std::error_code kind_ec;
    if (fs::is_directory(it->symlink_status(kind_ec))) found.push_back(it->path());
  }
  // The listing's own text: it is what the deletion command and the start-up line report.
  if (ec) return fail(Error(ec.message()));
  return found;
}

Status request_timeline_deletion() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path dir, timeline_dir());
  // The timeline folder holds the user's screen history: owner-only, as when capture makes it first.
  if (auto made = ensure_private_dir_through_link(dir); !made) {
    return fail(std::move(made).error().add_context("create Tavrin data root " + dir.string()));
  }
  std::error_code ec;
  const fs::path marker = dir / kTimelineDeletePendingMarker;
  // A pending request is carried out by the coming restart as it is. A link that leads nowhere is no
  // request.
  if (fs::exists(fs::status(marker, ec))) return {};

  TAVRIN_ASSIGN_OR_RETURN(auto detached, find_detached_timeline_folders(dir));
  if (auto failures = remove_paths(detached); !failures.empty()) {
    return fail(fmt::format("Previous Time machine data cleanup is still pending: {}", fmt::join(failures, "; ")));
  }

  std::string name = (dir / ".tmpXXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return fail(errno_context(errno, "create Time machine deletion marker in " + dir.string()));
  auto discard = [&](Error error) {
    ::close(fd);
    ::unlink(name.c_str());
    return fail(std::move(error));
  };
  static constexpr std::string_view kContents = "pending";
  if (::write(fd, kContents.data(), kContents.size()) != static_cast<ssize_t>(kContents.size())) {
    return discard(errno_context(errno != 0 ? errno : EIO, "write Time machine deletion marker"));
  }
  if (auto synced = fsync_file(fd); !synced) {
    return discard(std::move(synced).error().add_context("sync Time machine deletion marker"));
  }
  if (::rename(name.c_str(), marker.c_str()) != 0) {
    return discard(errno_context(errno, "persist Time machine deletion marker " + marker.string()));
  }
  ::close(fd);
  ignore_error(fsync_directory(dir), "the file is complete; the flush only guards the rename against a power cut");
  return {};
}

}  // namespace tavrin::app
