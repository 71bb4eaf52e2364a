// Process-wide state of the personal cloud: the credential generation (every increment makes earlier
// credential snapshots and sessions stale), the cache of at most one renewed session, the two
// asynchronous locks, and the rules around them. Lock order, for every path that takes more than one:
// personal_session_gate, then personal_credential_lock, then the cache's short lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

std::uint64_t credential_generation() noexcept;
// Advances the generation, then empties the cache.
void invalidate_personal_credentials();
// Drops the cached session only when it is that very issued session (same generation, session id and
// shared access token object).
void invalidate_cached_session(const PersonalSession& session);
// A copy of the cached session when it belongs to `account` and both clocks read before its deadlines.
std::optional<PersonalSession> cached_session_for(std::string_view account, const ClockReading& now);
// Puts `session` in the cache when both clocks still read before its deadlines; false otherwise.
bool store_cached_session(const PersonalSession& session, const ClockReading& now);

AsyncMutex& personal_session_gate();
AsyncMutex& personal_credential_lock();

// The lifetime in seconds of an acceptable session answer, or "Invalid personal cloud session".
[[nodiscard]] Result<std::uint64_t> validate_session_tokens(const Tokens& tokens);

// t0 + L - min(L/4, 60 s), on each clock.
std::pair<std::chrono::system_clock::time_point, std::chrono::steady_clock::time_point> session_deadlines(
    const ClockReading& t0, std::uint64_t lifetime_secs);

}  // namespace tavrin::auth::personal
