// The error kinds of database keys and the plaintext migration. An error of this subsystem carries
// its kind's text as the outermost message with the underlying failure as its cause
// ("Database key invalid; data preserved: <cause>"); encrypted_database_error_kind() finds the
// outermost kind in an error's chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::database::encrypted {

enum class EncryptedDatabaseError : std::uint8_t {
  KeyMissing = 0,
  KeyInvalid = 1,
  KeyUnavailable = 2,
  Migration = 3,
  Unsupported = 4,  // a platform without user-scope data protection; never produced here
  UnknownFormat = 5,
};

std::string_view encrypted_database_error_text(EncryptedDatabaseError kind) noexcept;
// The kind alone.
Error encrypted_database_error(EncryptedDatabaseError kind);
// The kind over `cause`.
Error encrypted_database_error(EncryptedDatabaseError kind, Error cause);
// The outermost kind in the chain, if any.
std::optional<EncryptedDatabaseError> encrypted_database_error_kind(const Error& error) noexcept;

// The plaintext migration's own checks.
enum class MigrationCheckError : std::uint8_t {
  Legacy = 0,  // the plaintext file fails its quick check
  Export = 1,  // the encrypted copy fails its key check or integrity check
};

std::string_view migration_check_error_text(MigrationCheckError kind) noexcept;
Error migration_check_error(MigrationCheckError kind);
Error migration_check_error(MigrationCheckError kind, Error cause);
// True when the chain holds a MigrationCheckError anywhere.
bool has_migration_check_error(const Error& error) noexcept;

}  // namespace tavrin::database::encrypted
