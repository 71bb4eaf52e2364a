#include "database/encrypted/encrypted_database_error.hpp"

#include <array>
#include <string>

namespace tavrin::database::encrypted {

namespace encrypted_error_detail {

constexpr std::array<std::string_view, 6> kKindTexts = {
    "Database key missing; data preserved",
    "Database key invalid; data preserved",
    "Database key unavailable; data preserved",
    "Database encryption migration failed; data preserved",
    "Secure database storage requires macOS or Windows",
    "Database format is unrecognized or damaged; preserve a backup before recovery",
};

constexpr std::array<std::string_view, 2> kCheckTexts = {
    "Legacy SQLite database is corrupt",
    "Encrypted export validation failed; original preserved",
};

// Calls `visit` with each message of the chain, outermost first, until it returns true.
template <class Visit>
bool walk_outside_in(const Error& error, Visit visit) {
  const auto& context = error.context();
  for (auto it = context.rbegin(); it != context.rend(); ++it) {
    if (visit(std::string_view(*it))) return true;
  }
  return visit(std::string_view(error.message()));
}

}  // namespace encrypted_error_detail

using namespace encrypted_error_detail;

std::string_view encrypted_database_error_text(EncryptedDatabaseError kind) noexcept {
  return kKindTexts[static_cast<std::size_t>(kind)];
}

Error encrypted_database_error(EncryptedDatabaseError kind) { return Error(std::string(encrypted_database_error_text(kind))); }

Error encrypted_database_error(EncryptedDatabaseError kind, Error cause) {
  return std::move(cause).add_context(std::string(encrypted_database_error_text(kind)));
}

std::optional<EncryptedDatabaseError> encrypted_database_error_kind(const Error& error) noexcept {
  std::optional<EncryptedDatabaseError> found;
  walk_outside_in(error, [&](std::string_view text) {
    for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
      if (text == kKindTexts[i]) {
        found = static_cast<EncryptedDatabaseError>(i);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string_view migration_check_error_text(MigrationCheckError kind) noexcept {
  return kCheckTexts[static_cast<std::size_t>(kind)];
}

Error migration_check_error(MigrationCheckError kind) { return Error(std::string(migration_check_error_text(kind))); }

Error migration_check_error(MigrationCheckError kind, Error cause) {
  return std::move(cause).add_context(std::string(migration_check_error_text(kind)));
}

bool has_migration_check_error(const Error& error) noexcept {
  return walk_outside_in(error, [](std::string_view text) {
    return text == kCheckTexts[0] || text == kCheckTexts[1];
  });
}

}  // namespace tavrin::database::encrypted
