// The personal cloud's session state of one program, held by its `AuthServices::session`: the credential
// generation (every increment makes earlier credential snapshots and sessions stale), the cache of at most
// one renewed session, the two asynchronous locks, and the rules around them. Lock order, for every path
// that takes more than one: gate(), then credential_lock(), then the cache's short lock.
//
//   AsyncMutex::Lock held = co_await services.session->credential_lock().lock();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/personal_credential.hpp"
#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/secret_wipe.hpp"

namespace tavrin::auth::personal {

// The session handed to a cloud call. Copies share the access token.
struct PersonalSession {
  Key key;
  std::string account_id;
  std::chrono::system_clock::time_point wall_deadline;
  std::chrono::steady_clock::time_point mono_deadline;
  std::shared_ptr<const WipedString> access_token;
  Uuid session_id;
  std::uint64_t generation = 0;
};

class PersonalSessionState {
 public:
  std::uint64_t generation() const noexcept { return generation_.load(); }
  // Advances the generation, then empties the cache.
  void invalidate_credentials();
  // Drops the cached session only when it is that very issued session (same generation, session id and
  // shared access token object).
  void invalidate_cached(const PersonalSession& session);
  // A copy of the cached session when it belongs to `account` and both clocks read before its deadlines.
  std::optional<PersonalSession> cached_for(std::string_view account, const ClockReading& now) const;
  // Puts `session` in the cache when both clocks still read before its deadlines; false otherwise.
  bool store_cached(const PersonalSession& session, const ClockReading& now);

  // Held by a renewal from start to end, so one renewal serves every call queued behind it.
  AsyncMutex& gate() { return gate_; }
  // Held around every read and write of the stored personal credentials.
  AsyncMutex& credential_lock() { return credential_lock_; }
  // Held around each write of the sign-out markers (a clearing's, the unconfirmed sign-out's).
  std::mutex& sign_out_lock() { return sign_out_lock_; }

 private:
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex cache_mutex_;
  std::optional<PersonalSession> cached_;  // guarded by cache_mutex_
  AsyncMutex gate_;
  AsyncMutex credential_lock_;
  std::mutex sign_out_lock_;
};

// The lifetime in seconds of an acceptable session answer, or "Invalid personal cloud session".
[[nodiscard]] Result<std::uint64_t> validate_session_tokens(const Tokens& tokens);

// t0 + L - min(L/4, 60 s), on each clock.
std::pair<std::chrono::system_clock::time_point, std::chrono::steady_clock::time_point> session_deadlines(
    const ClockReading& t0, std::uint64_t lifetime_secs);

}  // namespace tavrin::auth::personal
