// The record half of storing a completed personal sign-in: the credential transaction on the enrolled
// account's app database (new `auth.tavrin` plus the scrub of the archived legacy personal file, all
// or nothing), and the removal of a device key from the list of keys awaiting retirement once the key
// is in use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "database/app/secrets.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::app {

inline constexpr std::string_view kPersonalCredentialKey = "auth.tavrin";

// One "BEGIN IMMEDIATE" transaction: when `auth.tavrin` is stored and the legacy personal archive
// exists, the archive is scrubbed of the tokens the stored record already holds (kept, replaced or
// deleted); then `new_text` is written under `auth.tavrin`. Any failure rolls everything back.
[[nodiscard]] Status save_enrollment_credentials(Connection& conn, const CredentialKey& key,
                                                 std::string_view new_text, std::string_view account_id);

// The canonical (36-character, lower-case, hyphenated) form of a UUID given hyphenated, as 32 hex
// digits, in braces or behind "urn:uuid:"; none for anything else.
std::optional<std::string> canonical_uuid(std::string_view text);

// <app data root>/pending-personal-keys, or "Account storage unavailable".
[[nodiscard]] Result<std::filesystem::path> pending_keys_path();

// Deletes the pending entry of a device key (file named by its canonical UUID). Every failure,
// including a reference that is not a UUID, is ignored: the entry then waits for the next sweep.
void remove_pending_personal_key(std::string_view reference);

}  // namespace tavrin::database::app
