// The device file key: small private files are sealed with the user's data protection under one
// random key identifier per user, kept in `file-key-id` in the app data folder. The identifier is
// created once, even when several processes start together (an OFD lock on `file-key.lock`
// serialises them), and cached for the life of the process.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "database/storage/sealed_value.hpp"

namespace tavrin::database::storage {

// The sealing context of one identifier: a Protected credential key for it.
using FileKeyContext = CredentialKeyRef;

// The app data folder that holds `file-key.lock` and `file-key-id` (absolute), or nullopt.
std::optional<std::filesystem::path> key_folder();

// The identifier for sealing new files: from this process's cache, else read from `file-key-id` or
// created there. Only the 36-character lower-case hyphenated form is accepted from the file; any
// other content is replaced by a new identifier (files sealed before stay readable: each carries its
// own identifier). Errors are texts ("App directory unavailable", "Cannot lock file key", ...).
[[nodiscard]] Result<std::string> device_file_key_id();

// The shared context for `key_id` (compared byte for byte); not a UUID: locked=false.
[[nodiscard]] std::expected<FileKeyContext, ProtectedDataError> file_key_context(std::string_view key_id);

// True for the 36-character lower-case hyphenated UUID form this system writes.
bool is_canonical_key_id(std::string_view text) noexcept;

// Forgets the cached identifier, so the next sealing reads `file-key-id` again (tests only).
void reset_device_file_key_cache_for_testing();

}  // namespace tavrin::database::storage
