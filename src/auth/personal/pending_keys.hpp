// The list of platform device keys that may still have to be deleted: one sealed file per key in
// <app data root>/pending-personal-keys, named by the key's canonical UUID and holding
// {"created_at":<unix seconds>,"account":<account UUID or null>}. The recovery of leftover sign-in
// state deletes the keys of old entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::auth::personal {

// <app data root>/pending-personal-keys (not created here), or "Account storage unavailable".
[[nodiscard]] Result<std::filesystem::path> pending_keys_path();

// Writes (or replaces) the key's entry. Errors: "Account storage unavailable", "Invalid signing key
// reference", "Cannot track enrollment key", or the sealed writer's text. Blocks on the file write.
[[nodiscard]] Status track_pending_key(std::string_view key_identifier, const std::optional<std::string>& account);

}  // namespace tavrin::auth::personal
