#include "memory/recall/export_partial.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "database/storage/sealed_file.hpp"

namespace tavrin::memory::recall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".tavrin-export-";
constexpr std::string_view kSuffix = ".partial";

Result<std::string> partial_name() {
  TAVRIN_ASSIGN_OR_RETURN(std::string random, random_name(20));
  return std::string(kPrefix) + random + std::string(kSuffix);
}

bool lock_whole(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however far the file grows
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

Result<Identity> file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error("read export file identity", errno));
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void remove_entry(const fs::path& entry, bool& incomplete) {
  std::error_code ec;
  fs::remove(entry, ec);
  if (ec) incomplete = true;
}

}  // namespace

Result<PartialExport> begin_partial_export(const fs::path& folder, const fs::path& journal_folder) {
  PartialExport partial;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 65536) return fail("too many temporary files exist");
    TAVRIN_ASSIGN_OR_RETURN(std::string name, partial_name());
    const fs::path path = folder / name;
    // Owner-only from the first byte: the archive holds decrypted captures.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(errno_error("create export file " + path.string(), errno));
    partial.fd.reset(fd);
    partial.path = path;
    break;
  }
  auto discard = [&](Error error) -> Result<PartialExport> {
    ::unlink(partial.path.c_str());
    return fail(std::move(error));
  };
  if (::fchmod(partial.fd.get(), 0600) != 0) {
    return discard(Error("Could not protect the export file in the selected folder.", std::string(kExportFileUnprotectedCode)));
  }
  if (!lock_whole(partial.fd.get(), F_WRLCK)) return discard(errno_error("lock export file", errno));
  partial.journal_entry = journal_folder / partial.path.filename();
  Result<Identity> identity = file_identity(partial.fd.get());
  if (!identity) return discard(identity.error());
  nlohmann::ordered_json entry;
  entry["path"] = partial.path.string();
  entry["identity"] = {identity->dev, identity->ino};
  std::string text;
  try {
    text = entry.dump();
  } catch (const nlohmann::json::exception&) {
    return discard(Error("export path is not valid Unicode"));
  }
  std::error_code ec;
  fs::create_directories(journal_folder, ec);
  if (ec || !database::storage::write_sealed_file(partial.journal_entry, byte_view(text))) {
    return discard(
        Error("Could not protect the export recovery information.", std::string(kRecoveryInfoUnprotectedCode)));
  }
  return partial;
}

Status finish_partial_export(PartialExport& partial, const std::optional<fs::path>& destination) {
  if (destination) {
    if (::rename(partial.path.c_str(), destination->c_str()) != 0) {
      const int err = errno;
      ::unlink(partial.path.c_str());
      partial.fd.reset();
      return fail(errno_error("publish export " + destination->string(), err));
    }
    (void)fsync_directory(destination->parent_path());
  } else if (::unlink(partial.path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    partial.fd.reset();
    return fail(errno_error("delete export file " + partial.path.string(), err));
  }
  partial.fd.reset();
  std::error_code ec;
  fs::remove(partial.journal_entry, ec);
  return {};
}

Status recover_interrupted_export(const fs::path& journal_folder) {
  std::error_code ec;
  fs::directory_iterator it(journal_folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return fail(errno_error("list " + journal_folder.string(), ec.value()));
  bool incomplete = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      incomplete = true;
      break;
    }
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    const fs::file_status status = it->symlink_status(ec);
    if (ec || fs::is_directory(status) || fs::is_symlink(status)) continue;

    auto plain = database::storage::read_sealed_file_if_present(entry);
    if (!plain) {
      incomplete = true;
      continue;
    }
    if (!*plain) continue;
    std::string recorded;
    Identity identity;
    try {
      const Result<nlohmann::json> parsed = parse_json((*plain)->as_string_view());
      if (!parsed) {
        incomplete = true;
        continue;
      }
      const nlohmann::json& doc = *parsed;
      recorded = doc.at("path").get<std::string>();
      identity = {doc.at("identity").at(0).get<std::uint64_t>(), doc.at("identity").at(1).get<std::uint64_t>()};
    } catch (const nlohmann::json::exception&) {
      incomplete = true;
      continue;
    }
    const fs::path path(recorded);
    if (!path.is_absolute() || path.filename() != entry.filename()) continue;
    if (!path.has_parent_path()) {
      incomplete = true;
      continue;
    }
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
      if (errno == ENOENT) {
        // An unplugged drive keeps its entry for a later run.
        if (fs::is_directory(path.parent_path(), ec)) remove_entry(entry, incomplete);
      }
      continue;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
      incomplete = true;
      continue;
    }
    if (S_ISDIR(named.st_mode) || S_ISLNK(named.st_mode)) {
      remove_entry(entry, incomplete);
      continue;
    }
    const Identity found{static_cast<std::uint64_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino)};
    if (found != identity) {
      remove_entry(entry, incomplete);
      continue;
    }
    // A running export holds its write lock: a read lock is refused and the file stays.
    if (!lock_whole(fd.get(), F_RDLCK)) continue;
    // The path may have been replaced since it was opened: delete only while it still names this file.
    if (::lstat(path.c_str(), &named) != 0 || Identity{static_cast<std::uint64_t>(named.st_dev),
                                                        static_cast<std::uint64_t>(named.st_ino)} != identity) {
      remove_entry(entry, incomplete);
      continue;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      incomplete = true;
      continue;
    }
    remove_entry(entry, incomplete);
  }
  if (incomplete) return fail(std::string(kCleanupIncompleteText));
  return {};
}

}  // namespace tavrin::memory::recall
