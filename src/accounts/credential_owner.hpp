// Ownership of the personal credentials: one process per user holds personal-cloud-owner.lock in the
// data root, and only that process may load, renew or clear the signed-in session.
//
// The lock is held in a CredentialOwner record. The program's is made with its sign-in services and taken
// at start-up; code asks the record it is handed (a test's plays the owner, or not, beside other roles in
// one process).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::accounts {

inline constexpr std::chrono::seconds kCredentialOwnerWait{10};

// How `init` waits between tries for a lock another process holds.
struct CredentialOwnerTimings {
  std::chrono::milliseconds retry_delay{50};
  // Empty: the calling thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep{};
};

class CredentialOwner {
 public:
  // `clock` measures the wait for the lock; `timings` pace the tries within it.
  explicit CredentialOwner(std::shared_ptr<const Clock> clock = shared_real_clock(), CredentialOwnerTimings timings = {})
      : clock_(std::move(clock)), timings_(std::move(timings)) {}
  CredentialOwner(const CredentialOwner&) = delete;
  CredentialOwner& operator=(const CredentialOwner&) = delete;

  // Creates the data root and takes the lock, retrying every `retry_delay` for up to `wait`. Once per record:
  // a call after success answers "Personal credential owner already initialized". Other failures:
  // "Account storage unavailable", "Cannot open personal credential owner", "Another Tavrin process owns
  // personal cloud access", "Cannot lock personal credential storage".
  [[nodiscard]] Status init(std::chrono::milliseconds wait = kCredentialOwnerWait);
  // Whether this record holds the lock.
  bool held() const noexcept;

 private:
  const std::shared_ptr<const Clock> clock_;
  const CredentialOwnerTimings timings_;
  mutable std::mutex mutex_;
  std::optional<platform::UniqueFd> file_;  // guarded by mutex_; set once, held until the record goes
};

// Whether `owner` holds the lock; none: no owner was handed, so not.
bool is_credential_owner(const std::shared_ptr<const CredentialOwner>& owner) noexcept;

}  // namespace tavrin::accounts
