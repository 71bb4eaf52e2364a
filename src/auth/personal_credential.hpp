// The stored personal credential record (secret `auth.tavrin`) as far as storing a sign-in needs it:
// the account, the device signing key and the cloud session that a replaced record leaves to revoke,
// plus the list of device keys awaiting retirement. The full record (renewal flags, the key's signing
// use) comes with the device key itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::auth {

struct DeviceKey {
  // Platform: a key persisted by the platform key store; `material` is its identifier (a UUID).
  // Software: `material` is the private key itself. Enclave: never created here, kept as read.
  enum class Kind { Software, Enclave, Platform };
  Kind kind = Kind::Software;
  std::string material;
  std::string public_xy;

  // Two keys are the same key when every part is equal.
  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

struct PersonalCredential {
  std::string account_id;  // `user.id`
  std::optional<DeviceKey> device_key;  // `cloud.key`; none while the device is not enrolled
  std::optional<std::string> session_id;  // `cloud.session_id`
  std::optional<std::string> revocation_handle;  // `cloud.revocation_handle`
  std::string json;  // the record's JSON form, as read or as built by sign-in
};

// A JSON object with `user` (holding the text `id`), the unsigned integer `verified_at` and an optional
// `cloud` (null or an object whose `key` has a one-member `material` object naming its kind). Anything
// else fails; callers treat a failed read as no record.
[[nodiscard]] Result<PersonalCredential> parse_stored_credential(std::string_view text);
// The record's compact JSON text, or "Cannot save cloud session".
[[nodiscard]] Result<std::string> serialize_personal_credential(const PersonalCredential& credential);

// Enters a platform key in the pending list: a sealed file named by the key's canonical UUID holding
// {"created_at":<unix seconds>,"account":<uuid or null>}. Errors: "Account storage unavailable",
// "Invalid signing key reference", "Cannot track enrollment key", or the sealed writer's text.
[[nodiscard]] Status track_pending_key(std::string_view key_identifier, const std::optional<std::string>& account);

// Retires the device key of a credential that was replaced. This platform has no key store that holds
// the key itself, so nothing is deleted here: a platform key stays in the pending list, which the
// recovery of leftover sign-in state sweeps.
void retire_device_key(const PersonalCredential& previous);

}  // namespace tavrin::auth
