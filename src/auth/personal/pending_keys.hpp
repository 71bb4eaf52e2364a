// The list of platform device keys that may still have to be deleted: one sealed file per key in
// <app data root>/pending-personal-keys, named by the key's canonical UUID and holding
// {"created_at":<unix seconds>,"account":<account UUID or null>}. The recovery of leftover sign-in
// state deletes the keys of old entries.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/services.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::auth::personal {

// <app data root>/pending-personal-keys (not created here), or "Account storage unavailable".
[[nodiscard]] Result<std::filesystem::path> pending_keys_path();

// Writes (or replaces) the key's entry. Errors: "Account storage unavailable", "Invalid signing key
// reference", "Cannot track enrollment key", or the sealed writer's text. Blocks on the file write. The
// entry is dated on `clock`.
[[nodiscard]] Status track_pending_key(std::string_view key_identifier, const std::optional<std::string>& account,
                                       const Clock& clock = real_clock());

// Entries younger than this are left alone: their key may still belong to an attempt in progress.
inline constexpr std::uint64_t kPendingKeyGraceSecs = 660;

// What the recovery keeps from one pass to the next: the backoff of a key change the key store refused.
struct SignInRecoveryState {
  struct Backoff {
    std::string digest;  // of the stored credential the change was tried on
    std::chrono::seconds delay{15};
    MonotonicTime next_attempt{};
  };
  std::optional<Backoff> backoff;
};

// One pass of the recovery: expires sign-in attempts and in-memory sign-ins of 300 s, deletes the
// platform keys of old entries that no stored credential uses, and finishes a pending key change of
// the signed-in account (with a backoff while the key store refuses).
Task<void> recover_pending_sign_in_state_once(SignInRecoveryState& state,
                                              const AuthServices& services = program_auth_services());
// Passes forever, `pause` apart, keeping their own state.
Task<void> recover_pending_sign_in_state(std::chrono::milliseconds pause,
                                         const AuthServices& services = program_auth_services());

}  // namespace tavrin::auth::personal
