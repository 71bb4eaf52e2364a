#include "auth/personal/session.hpp"

namespace tavrin::auth::personal {
namespace {

bool before_deadlines(const PersonalSession& session, const ClockReading& now) {
  return now.mono < session.mono_deadline && now.wall < session.wall_deadline;
}

}  // namespace

void PersonalSessionState::invalidate_credentials() {
  generation_.fetch_add(1);
  std::optional<PersonalSession> dropped;  // its token is wiped outside the lock
  std::lock_guard lock(cache_mutex_);
  dropped.swap(cached_);
}

void PersonalSessionState::invalidate_cached(const PersonalSession& session) {
  std::optional<PersonalSession> dropped;
  std::lock_guard lock(cache_mutex_);
  if (cached_ && cached_->generation == session.generation && cached_->session_id == session.session_id &&
      cached_->access_token == session.access_token) {
    dropped.swap(cached_);
  }
}

std::optional<PersonalSession> PersonalSessionState::cached_for(std::string_view account,
                                                                const ClockReading& now) const {
  std::lock_guard lock(cache_mutex_);
  if (!cached_ || cached_->account_id != account || !before_deadlines(*cached_, now)) return std::nullopt;
  return *cached_;
}

bool PersonalSessionState::store_cached(const PersonalSession& session, const ClockReading& now) {
  if (!before_deadlines(session, now)) return false;
  std::optional<PersonalSession> previous;
  std::lock_guard lock(cache_mutex_);
  previous.swap(cached_);
  cached_ = session;
  return true;
}

Result<std::uint64_t> validate_session_tokens(const Tokens& tokens) {
  if (tokens.token_type != "DPoP" || tokens.access_token.empty() || tokens.refresh_token.empty() ||
      tokens.expires_in < 1 || tokens.expires_in > 900 || tokens.expires_at == 0 || tokens.session_id.is_nil() ||
      tokens.user_id.is_nil()) {
    return fail("Invalid personal cloud session");
  }
  return tokens.expires_in;
}

std::pair<std::chrono::system_clock::time_point, std::chrono::steady_clock::time_point> session_deadlines(
    const ClockReading& t0, std::uint64_t lifetime_secs) {
  using std::chrono::milliseconds;
  const milliseconds lifetime(static_cast<std::int64_t>(lifetime_secs) * 1000);
  const milliseconds quarter = lifetime / 4;  // exact: whole seconds in steps of 250 ms
  const milliseconds margin = std::min<milliseconds>(quarter, std::chrono::seconds(60));
  const milliseconds usable = lifetime - margin;
  return {t0.wall + usable, t0.mono + usable};
}

}  // namespace tavrin::auth::personal
