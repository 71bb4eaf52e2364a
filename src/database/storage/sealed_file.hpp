// The sealed file format for small private files (database key files, sign-in records, captured
// media): "TAVRIN-ENCRYPTED-FILE-2\n", the 36-character device file key identifier, then the body
// sealed with the user's data protection and bound to the file's own name ("file:<name>"), so a
// sealed file renamed or copied under another name does not open. The older version 1 (a JSON
// record after "TAVRIN-ENCRYPTED-FILE-1\n") is still read, never written.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/wire/secret_bytes.hpp"
#include "database/storage/device_file_key.hpp"
#include "database/storage/sealed_value.hpp"

namespace tavrin::database::storage {

class DeviceFileKey;
DeviceFileKey& user_device_file_key();

inline constexpr std::string_view kSealedFileHeader = "TAVRIN-ENCRYPTED-FILE-2\n";
inline constexpr std::string_view kSealedFileHeaderV1 = "TAVRIN-ENCRYPTED-FILE-1\n";
inline constexpr std::string_view kEncryptedLogHeader = "TAVRIN-ENCRYPTED-LOG-1\n";
inline constexpr std::string_view kEncryptedFormatPrefix = "TAVRIN-ENCRYPTED-";
inline constexpr std::size_t kSealedFileIdOffset = 24;
inline constexpr std::size_t kSealedFileBodyOffset = 60;

// "file:" + the path's last component; nullopt when it has none or it is not UTF-8.
std::optional<std::string> protected_file_label(const std::filesystem::path& path);

// Sealing and opening take the device file key of `keys`; without one, the user's.

// The whole sealed file content for `path`, or an error text.
[[nodiscard]] Result<Bytes> seal_file_bytes(const std::filesystem::path& path, ByteView plaintext,
                                            DeviceFileKey& keys = user_device_file_key());
// The plaintext of a sealed file's content read from `path`.
[[nodiscard]] std::expected<SecretBytes, ProtectedDataError> unseal_file_bytes(
    const std::filesystem::path& path, ByteView content, DeviceFileKey& keys = user_device_file_key());

// Seals and writes with the owner-only private file writer (atomic replace).
[[nodiscard]] Status write_sealed_file(const std::filesystem::path& path, ByteView plaintext);
[[nodiscard]] Status write_sealed_file(const std::filesystem::path& path, ByteView plaintext, DeviceFileKey& keys);
// Seals and writes with the capture-file writer.
[[nodiscard]] Status seal_capture_file(const std::filesystem::path& path, ByteView plaintext);
// The same for a capture an earlier version left in plain text: the sealed file is on disk before it
// replaces the plain one, so a crash leaves one whole copy or the other.
[[nodiscard]] Status seal_legacy_capture_file(const std::filesystem::path& path, ByteView plaintext);

// The plaintext, nullopt when the file does not exist, or the failure (an unreadable existing file
// is `locked` true; content that does not open is `locked` false).
[[nodiscard]] std::expected<std::optional<SecretBytes>, ProtectedDataError> read_sealed_file_if_present(
    const std::filesystem::path& path, DeviceFileKey& keys = user_device_file_key());

using PlainFileWriter = Status (*)(const std::filesystem::path&, ByteView);

// Seals a file that an earlier version left in plain text, in place, through `writer`. Files already
// sealed (either version) and encrypted logs are left alone; another "TAVRIN-ENCRYPTED-" format fails
// with "Unsupported encrypted file format". Serialised process-wide.
[[nodiscard]] Status migrate_legacy_plain_file(const std::filesystem::path& path, PlainFileWriter writer);

// Seals every plain regular file of `<profile>/runs` (links and folders skipped); one failure does
// not stop the others: "Some logs could not be protected; retry next launch". `keys` seal the files, time
// the pass and take its outcome event.
[[nodiscard]] Status protect_legacy_run_logs(const std::filesystem::path& profile_dir,
                                             DeviceFileKey& keys = user_device_file_key());

}  // namespace tavrin::database::storage
