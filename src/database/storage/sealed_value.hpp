// Sealed values: one credential value sealed with the user's data protection, bound to a credential
// key id and to the value's own name, so it opens only for the same user, under the same key id and
// under the same name. Text form: "tavrin-secret:v1:" + base64 of the sealed bytes.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto key, credential_key_from_id(id));
//   TAVRIN_ASSIGN_OR_RETURN(auto text, seal_value(key, "auth.tavrin", token));
//   TAVRIN_ASSIGN_OR_RETURN(auto again, open_value(key, "auth.tavrin", text));
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/wire/secret_bytes.hpp"

namespace tavrin::database::storage {

inline constexpr std::string_view kSealedValuePrefix = "tavrin-secret:v1:";

// Error codes of the two sealing failures.
inline constexpr std::string_view kUnreadableCode = "protected_unreadable";
inline constexpr std::string_view kStorageUnavailableCode = "storage_unavailable";
inline constexpr std::string_view kUnreadableText = "The protected credential is unreadable";
inline constexpr std::string_view kStorageUnavailableText =
    "Secure credential storage is unavailable. Existing credentials have been preserved.";

Error unreadable_error();           // kUnreadableText, code kUnreadableCode
Error storage_unavailable_error();  // kStorageUnavailableText, code kStorageUnavailableCode
// The same with what is wrong underneath (a missing or refused key file) as its cause: the text above
// says the data is kept, the cause says why it cannot be reached.
Error storage_unavailable_error(std::string cause);
bool is_unreadable(const Error& error) noexcept;

// The failure of opening protected data: `locked` true means the key store is locked, unavailable
// or busy and the data is believed intact (retry later); false means the data itself is unreadable.
struct ProtectedDataError {
  bool locked = false;
  // With `locked`: what is wrong with the key store when that is known (its key file missing or refused).
  std::string detail{};

  std::string_view text() const noexcept {
    if (locked && !detail.empty()) return detail;
    return locked ? std::string_view("Unlock the device key store and retry cloud access") : kUnreadableText;
  }
  // As an Error: code "protected_locked" or kUnreadableCode.
  Error to_error() const;
  // Unreadable stays unreadable; every other failure means the store is locked or unavailable, and the cause
  // of a storage-unavailable error becomes the detail.
  static ProtectedDataError from(const Error& error);
  friend bool operator==(const ProtectedDataError&, const ProtectedDataError&) = default;
};

enum class CredentialKeyKind { Protected, Unavailable, Locked };

// Where a user's sealing keys live: the key folder that holds `file-key-id` (the app data root) and the
// data-protection key file. Empty: the running user's, resolved from the known folders at each use; set
// for a store kept under another home (a child program's, opened beside it).
struct KeyLocation {
  std::filesystem::path key_folder;
  std::filesystem::path protection_key_file;
  friend bool operator==(const KeyLocation&, const KeyLocation&) = default;
};

// Immutable once built; shared by reference count.
struct CredentialKey {
  CredentialKeyKind kind = CredentialKeyKind::Unavailable;
  std::string key_id;  // exactly as given; empty for Unavailable and Locked
  KeyLocation location{};
  // Loaded by one of the program's helper processes, which the app database's secrets keep away from the
  // signed-in session's credentials.
  bool helper = false;
};
using CredentialKeyRef = std::shared_ptr<const CredentialKey>;

// True when `text` is a UUID in one of its four usual spellings: 32 hex digits, the 36-character
// hyphenated form, that form in braces, or "urn:uuid:" and that form.
bool is_uuid_text(std::string_view text) noexcept;

// A Protected key holding `key_id` as given (never normalised), or unreadable when it is no UUID.
[[nodiscard]] Result<CredentialKeyRef> credential_key_from_id(std::string_view key_id, KeyLocation location = {});
CredentialKeyRef unavailable_credential_key();
CredentialKeyRef locked_credential_key();

// Whether files sealed with the user's data protection may exist: the device file key's identifier
// file is written before the first of them is. Asked when the data-protection key is missing, which
// is then not replaced by a new one.
bool sealed_data_may_exist(const KeyLocation& location = {});

// A fresh random version-4 UUID in lower-case hyphenated form (36 characters).
[[nodiscard]] Result<std::string> new_key_id();

// "tavrin-secret:v1:" + key id + ":" + name: what a sealed value is bound to.
std::string sealed_value_label(std::string_view key_id, std::string_view name);

[[nodiscard]] Result<Bytes> seal_bytes(const CredentialKey& key, std::string_view name, ByteView plaintext);
[[nodiscard]] Result<SecretBytes> open_bytes(const CredentialKey& key, std::string_view name, ByteView sealed);
[[nodiscard]] Result<std::string> seal_value(const CredentialKey& key, std::string_view name, std::string_view plaintext);
// The opened text; it is a copy, and the opened bytes are wiped.
[[nodiscard]] Result<std::string> open_value(const CredentialKey& key, std::string_view name, std::string_view sealed);

}  // namespace tavrin::database::storage
