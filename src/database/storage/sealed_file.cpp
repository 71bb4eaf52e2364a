#include "database/storage/sealed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/secret_wipe.hpp"
#include "database/encrypted/outcome_events.hpp"
#include "database/storage/device_file_key.hpp"
#include "database/storage/private_storage.hpp"
#include "database/storage/utf8.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::database::storage {

namespace fs = std::filesystem;

namespace sealed_file_detail {

// Not constexpr: it holds a std::string, which not every compiler can make at compile time.
const ProtectedDataError kUnreadable{.locked = false};

std::string_view as_text(ByteView bytes) { return char_view(bytes); }

bool starts_with(ByteView bytes, std::string_view prefix) { return as_text(bytes).starts_with(prefix); }

// Version 1: {"key_id": "...", "value": "tavrin-secret:v1:..."} or ["<key id>", "<value>"].
std::expected<SecretBytes, ProtectedDataError> unseal_v1(const fs::path& path, ByteView record, DeviceFileKey& keys) {
  auto json = parse_json(as_text(record)).value_or(nlohmann::json());
  std::string key_id;
  std::string value;
  if (json.is_object() && json.contains("key_id") && json["key_id"].is_string() && json.contains("value") &&
      json["value"].is_string()) {
    key_id = json["key_id"].get<std::string>();
    value = json["value"].get<std::string>();
  } else if (json.is_array() && json.size() == 2 && json[0].is_string() && json[1].is_string()) {
    key_id = json[0].get<std::string>();
    value = json[1].get<std::string>();
  } else {
    return std::unexpected(kUnreadable);
  }
  auto context = keys.context(key_id);
  if (!context) return std::unexpected(context.error());
  auto label = protected_file_label(path);
  if (!label) return std::unexpected(kUnreadable);
  auto text = open_value(**context, *label, value);
  if (!text) return std::unexpected(ProtectedDataError::from(text.error()));
  auto decoded = base64_decode(*text);
  wipe_string(*text);
  if (!decoded) return std::unexpected(kUnreadable);
  return SecretBytes(std::move(*decoded));
}

std::mutex g_migration_mutex;  // serialises every legacy file migration of the process

}  // namespace sealed_file_detail

using namespace sealed_file_detail;

std::optional<std::string> protected_file_label(const fs::path& path) {
  fs::path name = path.filename();
  std::string text = name.string();
  if (text.empty() || text == "." || text == ".." || !is_valid_utf8(text)) return std::nullopt;
  return "file:" + text;
}

Result<Bytes> seal_file_bytes(const fs::path& path, ByteView plaintext, DeviceFileKey& keys) {
  TAVRIN_ASSIGN_OR_RETURN(std::string key_id, keys.id());
  // The header keeps exactly 36 characters for the identifier; another length could never be read back.
  if (key_id.size() != kSealedFileBodyOffset - kSealedFileIdOffset) return fail("Invalid file key identifier");
  auto context = keys.context(key_id);
  if (!context) return fail(std::string(context.error().text()));
  auto label = protected_file_label(path);
  if (!label) return fail("Invalid protected filename");
  auto sealed = seal_bytes(**context, *label, plaintext);
  if (!sealed) return fail("Cannot encrypt local file");
  Bytes out;
  out.reserve(kSealedFileBodyOffset + sealed->size());
  out.insert(out.end(), kSealedFileHeader.begin(), kSealedFileHeader.end());
  out.insert(out.end(), key_id.begin(), key_id.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::expected<SecretBytes, ProtectedDataError> unseal_file_bytes(const fs::path& path, ByteView content,
                                                                 DeviceFileKey& keys) {
  if (content.size() < kSealedFileIdOffset) return std::unexpected(kUnreadable);
  if (starts_with(content, kSealedFileHeader)) {
    if (content.size() < kSealedFileBodyOffset) return std::unexpected(kUnreadable);
    std::string_view key_id = as_text(content.subspan(kSealedFileIdOffset, kSealedFileBodyOffset - kSealedFileIdOffset));
    if (!is_valid_utf8(key_id)) return std::unexpected(kUnreadable);
    auto context = keys.context(key_id);
    if (!context) return std::unexpected(context.error());
    auto label = protected_file_label(path);
    if (!label) return std::unexpected(kUnreadable);
    auto opened = open_bytes(**context, *label, content.subspan(kSealedFileBodyOffset));
    if (!opened) return std::unexpected(ProtectedDataError::from(opened.error()));
    return std::move(*opened);
  }
  if (starts_with(content, kSealedFileHeaderV1)) return unseal_v1(path, content.subspan(kSealedFileIdOffset), keys);
  return std::unexpected(kUnreadable);
}

Status write_sealed_file(const fs::path& path, ByteView plaintext) {
  return write_sealed_file(path, plaintext, user_device_file_key());
}

Status write_sealed_file(const fs::path& path, ByteView plaintext, DeviceFileKey& keys) {
  TAVRIN_ASSIGN_OR_RETURN(Bytes sealed, seal_file_bytes(path, plaintext, keys));
  return write_private_file(path, sealed, keys.location().key_folder);
}

Status seal_capture_file(const fs::path& path, ByteView plaintext) {
  TAVRIN_ASSIGN_OR_RETURN(Bytes sealed, seal_file_bytes(path, plaintext));
  return create_private_capture_file(path, sealed);
}

Status seal_legacy_capture_file(const fs::path& path, ByteView plaintext) {
  TAVRIN_ASSIGN_OR_RETURN(Bytes sealed, seal_file_bytes(path, plaintext));
  return create_private_capture_file(path, sealed, CaptureFlush::before_replace);
}

std::expected<std::optional<SecretBytes>, ProtectedDataError> read_sealed_file_if_present(const fs::path& path,
                                                                                          DeviceFileKey& keys) {
  auto content = read_state_file(path);
  if (!content) {
    if (is_not_found(content.error())) return std::optional<SecretBytes>{};
    // A link, FIFO or oversized file in the key's place is named as such, not taken for a locked key store.
    return std::unexpected(ProtectedDataError{.locked = true, .detail = content.error().what()});
  }
  auto opened = unseal_file_bytes(path, byte_view(*content), keys);
  wipe_string(*content);
  if (!opened) return std::unexpected(opened.error());
  return std::optional<SecretBytes>(std::move(*opened));
}

namespace {

// The file opened for reading as a regular file only: a link is not followed and a FIFO not waited on.
// The code tells which ("not_regular_file", or the system's "errno:<n>").
Result<platform::UniqueFd> open_legacy_file(const fs::path& path, struct stat& st) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    const int err = errno;
    return fail(Error("Cannot read legacy file", err == ELOOP ? "not_regular_file" : fmt::format("errno:{}", err)));
  }
  if (::fstat(fd.get(), &st) != 0) return fail(Error("Cannot read legacy file", fmt::format("errno:{}", errno)));
  if (!S_ISREG(st.st_mode)) return fail(Error("Cannot read legacy file", "not_regular_file"));
  return fd;
}

// Reads from `offset` to the end, or to `limit` bytes; false on a read error.
bool read_from(int fd, off_t offset, std::size_t limit, std::string& out) {
  char buffer[64 * 1024];
  while (out.size() < limit) {
    const ssize_t n = ::pread(fd, buffer, std::min(sizeof buffer, limit - out.size()), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      OPENSSL_cleanse(buffer, sizeof buffer);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return true;
}

Status migrate_legacy_plain_file_with(const fs::path& path,
                                      const std::function<Status(const fs::path&, ByteView)>& writer) {
  std::lock_guard lock(g_migration_mutex);
  struct stat st {};
  TAVRIN_ASSIGN_OR_RETURN(platform::UniqueFd fd, open_legacy_file(path, st));

  // The header decides, whatever the file's size: a sealed file or an encrypted log is done.
  std::string head;
  if (!read_from(fd.get(), 0, 32, head)) return fail("Cannot inspect legacy file");
  const std::string_view start = head;
  if (start.size() >= kSealedFileIdOffset &&
      (start.starts_with(kSealedFileHeader) || start.starts_with(kSealedFileHeaderV1))) {
    return {};
  }
  if (start.starts_with(kEncryptedLogHeader)) return {};
  if (start.starts_with(kEncryptedFormatPrefix)) return fail("Unsupported encrypted file format");
  wipe_string(head);

  // Plain text, read whole; an old file past the cap stays as it is.
  if (static_cast<std::uintmax_t>(st.st_size) > kDefaultMaxFileBytes) {
    return fail(Error("Cannot read legacy file", "file_too_large"));
  }
  std::string content;
  // One byte past the cap tells a file that grew while read from one that ends at it.
  if (!read_from(fd.get(), 0, kDefaultMaxFileBytes + 1, content)) {
    wipe_string(content);
    return fail("Cannot read legacy file");
  }
  if (content.size() > kDefaultMaxFileBytes) {
    wipe_string(content);
    return fail(Error("Cannot read legacy file", "file_too_large"));
  }
  fd.reset();
  Status written = writer(path, byte_view(content));
  wipe_string(content);
  return written;
}

}  // namespace

Status migrate_legacy_plain_file(const fs::path& path, PlainFileWriter writer) {
  return migrate_legacy_plain_file_with(path, writer);
}

Status protect_legacy_run_logs(const fs::path& profile_dir, DeviceFileKey& keys) {
  const Clock& clock = *keys.clock();
  const encrypted::StorageOutcomes& outcomes = *keys.outcomes();
  const auto start = clock.monotonic_now();
  fs::path runs = profile_dir / "runs";
  Status result;
  std::error_code ec;
  fs::directory_iterator it(runs, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      encrypted::report_storage_encryption_result(outcomes, "logs", "migrated", clock.monotonic_now() - start,
                                                  std::nullopt);
      return {};
    }
    result = fail("Cannot inspect legacy logs");
  } else {
    bool incomplete = false;
    const auto seal = [&keys](const fs::path& path, ByteView plaintext) {
      return write_sealed_file(path, plaintext, keys);
    };
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code kind_ec;
      // symlink_status: a link is never followed, whatever it points at.
      auto status = it->symlink_status(kind_ec);
      if (kind_ec) {
        incomplete = true;
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      if (!migrate_legacy_plain_file_with(it->path(), seal)) incomplete = true;
    }
    if (ec) incomplete = true;
    if (incomplete) result = fail("Some logs could not be protected; retry next launch");
  }
  encrypted::report_storage_encryption_result(outcomes, "logs", "migrated", clock.monotonic_now() - start,
                                              result ? std::nullopt : std::optional<std::string_view>("io"));
  return result;
}

}  // namespace tavrin::database::storage
