// Reading the program's protected local files: the encrypted log layout (a marker line, then one
// sealed record per line, each bound to the file's name) and the sealed-file layout, told apart by
// their first bytes. Everything read is wiped once used; only the plaintext goes to the caller.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "core/wire/secret_bytes.hpp"

namespace tavrin::auth::personal {

// The plaintext, or one of: "Cannot read local file", "Local file is not encrypted", "Invalid encrypted
// log", "The protected credential is unreadable", "Unlock the device key store and retry cloud access",
// "Invalid protected filename", "Cannot decrypt log record", "Invalid log record".
[[nodiscard]] Result<SecretBytes> read_protected_file(const std::filesystem::path& path);

}  // namespace tavrin::auth::personal
