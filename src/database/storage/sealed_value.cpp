#include "database/storage/sealed_value.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "database/storage/utf8.hpp"
#include "platform/data_protection.hpp"

namespace tavrin::database::storage {

Error unreadable_error() { return Error(std::string(kUnreadableText), std::string(kUnreadableCode)); }
Error storage_unavailable_error() {
  return Error(std::string(kStorageUnavailableText), std::string(kStorageUnavailableCode));
}
Error storage_unavailable_error(std::string cause) {
  Error error(std::move(cause), std::string(kStorageUnavailableCode));
  return std::move(error).add_context(std::string(kStorageUnavailableText));
}
bool is_unreadable(const Error& error) noexcept { return error.code() == kUnreadableCode; }

Error ProtectedDataError::to_error() const {
  return locked ? Error(std::string(text()), "protected_locked") : unreadable_error();
}

ProtectedDataError ProtectedDataError::from(const Error& error) {
  if (is_unreadable(error)) return {.locked = false};
  const bool has_cause = error.code() == kStorageUnavailableCode && !error.context().empty();
  return {.locked = true, .detail = has_cause ? error.message() : std::string()};
}

namespace sealed_value_detail {

// Labels and plaintexts go through a 32-bit length on the Windows side of this contract; the same
// limit keeps sealed data portable.
constexpr std::uint64_t kMaxSealedLength = std::uint64_t{1} << 32;

}  // namespace sealed_value_detail

using namespace sealed_value_detail;

bool is_uuid_text(std::string_view text) noexcept {
  if (text.size() == 32) return is_hex_id(text, 32);
  if (text.size() == 36) return is_uuid(text);
  if (text.size() == 38) return text.front() == '{' && text.back() == '}' && is_uuid(text.substr(1, 36));
  if (text.size() == 45) {
    std::string_view scheme = text.substr(0, 9);
    bool urn = scheme.size() == 9 && std::equal(scheme.begin(), scheme.end(), std::string_view("urn:uuid:").begin(),
                                                [](char a, char b) { return (a | 0x20) == b || a == b; });
    return urn && is_uuid(text.substr(9));
  }
  return false;
}

Result<CredentialKeyRef> credential_key_from_id(std::string_view key_id, KeyLocation location) {
  if (!is_uuid_text(key_id)) return fail(unreadable_error());
  return std::make_shared<const CredentialKey>(
      CredentialKey{CredentialKeyKind::Protected, std::string(key_id), std::move(location)});
}

CredentialKeyRef unavailable_credential_key() {
  static const CredentialKeyRef key = std::make_shared<const CredentialKey>(CredentialKey{CredentialKeyKind::Unavailable, {}});
  return key;
}

CredentialKeyRef locked_credential_key() {
  static const CredentialKeyRef key = std::make_shared<const CredentialKey>(CredentialKey{CredentialKeyKind::Locked, {}});
  return key;
}

Result<std::string> new_key_id() {
  TAVRIN_ASSIGN_OR_RETURN(Bytes bytes, random_bytes(16));
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = hex_encode(bytes);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::string sealed_value_label(std::string_view key_id, std::string_view name) {
  std::string label;
  label.reserve(kSealedValuePrefix.size() + key_id.size() + 1 + name.size());
  label.append(kSealedValuePrefix).append(key_id).append(":").append(name);
  return label;
}

namespace {

// The label binding `data` to its key and name, once the key can be used and both fit the length limit.
Result<std::string> usable_label(const CredentialKey& key, std::string_view name, ByteView data) {
  switch (key.kind) {
    case CredentialKeyKind::Unavailable: return fail(storage_unavailable_error());
    case CredentialKeyKind::Locked: return fail(unreadable_error());
    case CredentialKeyKind::Protected: break;
  }
  std::string label = sealed_value_label(key.key_id, name);
  if (data.size() >= kMaxSealedLength || label.size() >= kMaxSealedLength) return fail(storage_unavailable_error());
  return label;
}

}  // namespace

Result<Bytes> seal_bytes(const CredentialKey& key, std::string_view name, ByteView plaintext) {
  TAVRIN_ASSIGN_OR_RETURN(std::string label, usable_label(key, name, plaintext));
  auto sealed = platform::protect_data(plaintext, byte_view(label),
                                       [&location = key.location] { return sealed_data_may_exist(location); },
                                       key.location.protection_key_file);
  if (!sealed) return fail(storage_unavailable_error(std::move(sealed).error().message()));
  return std::move(*sealed);
}

Result<SecretBytes> open_bytes(const CredentialKey& key, std::string_view name, ByteView sealed) {
  TAVRIN_ASSIGN_OR_RETURN(std::string label, usable_label(key, name, sealed));
  auto opened = platform::unprotect_data(sealed, byte_view(label), key.location.protection_key_file);
  if (!opened) {
    // Foreign, damaged or mis-bound data is unreadable; a missing or unusable key store is not.
    if (opened.error().code() == "unprotect_failed") return fail(unreadable_error());
    return fail(storage_unavailable_error(std::move(opened).error().message()));
  }
  return std::move(*opened);
}

Result<std::string> seal_value(const CredentialKey& key, std::string_view name, std::string_view plaintext) {
  TAVRIN_ASSIGN_OR_RETURN(Bytes sealed, seal_bytes(key, name, byte_view(plaintext)));
  return std::string(kSealedValuePrefix) + base64_encode(sealed);
}

Result<std::string> open_value(const CredentialKey& key, std::string_view name, std::string_view sealed) {
  if (!sealed.starts_with(kSealedValuePrefix)) return fail(unreadable_error());
  auto decoded = base64_decode(sealed.substr(kSealedValuePrefix.size()));
  if (!decoded) return fail(unreadable_error());
  TAVRIN_ASSIGN_OR_RETURN(SecretBytes opened, open_bytes(key, name, *decoded));
  std::string_view text = opened.as_string_view();
  if (!is_valid_utf8(text)) return fail(unreadable_error());
  return std::string(text);
}

}  // namespace tavrin::database::storage
