#include "memory/recall/export_partial.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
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

// One identity: exactly two unsigned 64-bit numbers.
Result<Identity> read_identity(const nlohmann::ordered_json& value) {
  if (!value.is_array()) return std::unexpected(json_invalid_type(value, "a tuple of size 2"));
  if (value.size() != 2) return fail("invalid length " + std::to_string(value.size()) + ", expected a tuple of size 2");
  for (const nlohmann::ordered_json& part : value) {
    if (!part.is_number_unsigned() && !(part.is_number_integer() && part.get<std::int64_t>() >= 0)) {
      return std::unexpected(json_invalid_type(part, "u64"));
    }
  }
  return Identity{value[0].get<std::uint64_t>(), value[1].get<std::uint64_t>()};
}

struct JournalRecord {
  std::string path;
  Identity identity;
};

// A journal holds one entry: {"path", "identity"} (other keys skipped, a repeated one refused), or the
// pair [identity, path]; nothing may follow it.
Result<JournalRecord> read_journal_entry(std::string_view text) {
  static constexpr JsonField kFields[] = {{"identity", JsonFieldType::any, true}, {"path", JsonFieldType::string, true}};
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::ordered_json doc, parse_ordered_json_strict(text));
  if (doc.is_array()) {
    if (doc.size() != 2) return fail("invalid length " + std::to_string(doc.size()) + ", expected struct JournalEntry with 2 elements");
    if (!doc[1].is_string()) return std::unexpected(json_invalid_type(doc[1], "a string"));
    TAVRIN_ASSIGN_OR_RETURN(Identity identity, read_identity(doc[0]));
    return JournalRecord{doc[1].get<std::string>(), identity};
  }
  TAVRIN_RETURN_IF_ERROR(check_json_record(doc, "struct JournalEntry", kFields));
  TAVRIN_ASSIGN_OR_RETURN(Identity identity, read_identity(doc["identity"]));
  return JournalRecord{doc["path"].get<std::string>(), identity};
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
    ignore_error(fsync_directory(destination->parent_path()),
                 "the export is published whole; the folder flush only guards its name against a power cut");
  } else {
    TAVRIN_RETURN_IF_ERROR(discard_partial_export(partial));
  }
  partial.fd.reset();
  std::error_code ec;
  fs::remove(partial.journal_entry, ec);
  return {};
}

Status discard_partial_export(PartialExport& partial) {
  if (::unlink(partial.path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    partial.fd.reset();
    return fail(errno_error("delete export file " + partial.path.string(), err));
  }
  partial.fd.reset();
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
    // Only names an export could have made: no recorded path, which is UTF-8, can name any other.
    if (!is_valid_utf8(name) || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    const fs::file_status status = it->symlink_status(ec);
    if (ec || fs::is_directory(status) || fs::is_symlink(status)) continue;

    auto plain = database::storage::read_sealed_file_if_present(entry);
    if (!plain) {
      incomplete = true;
      continue;
    }
    if (!*plain) continue;
    const Result<JournalRecord> journal = read_journal_entry((*plain)->as_string_view());
    if (!journal) {
      incomplete = true;
      continue;
    }
    const std::string& recorded = journal->path;
    const Identity identity = journal->identity;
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
  if (ec) incomplete = true;
  if (incomplete) return fail(std::string(kCleanupIncompleteText));
  return {};
}

}  // namespace tavrin::memory::recall
