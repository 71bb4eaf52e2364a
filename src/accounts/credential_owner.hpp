// Ownership of the personal credentials: one process per user holds personal-cloud-owner.lock in the
// data root, and only that process may load, renew or clear the signed-in session.
#pragma once

#include <chrono>
#include <optional>

#include "core/error.hpp"

namespace tavrin::accounts {

inline constexpr std::chrono::seconds kCredentialOwnerWait{10};

// Creates the data root and takes the lock, retrying every 50 ms for up to `wait`. Once per process:
// a call after success answers "Personal credential owner already initialized". Other failures:
// "Account storage unavailable", "Cannot open personal credential owner", "Another Tavrin process owns
// personal cloud access", "Cannot lock personal credential storage".
[[nodiscard]] Status init_credential_owner(std::chrono::milliseconds wait = kCredentialOwnerWait);
// Whether this process holds the lock.
bool is_credential_owner() noexcept;
// Tests play the owner (or not) without taking the once-per-process lock; none: the real answer again.
void set_credential_owner_for_testing(std::optional<bool> owner) noexcept;

}  // namespace tavrin::accounts
