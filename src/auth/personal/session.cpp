#include "auth/personal/session.hpp"

#include <atomic>
#include <mutex>

namespace tavrin::auth::personal {
namespace {

std::atomic<std::uint64_t> g_generation{0};

std::mutex g_cache_mutex;
std::optional<PersonalSession> g_cached;  // guarded by g_cache_mutex

bool before_deadlines(const PersonalSession& session, const ClockReading& now) {
  return now.mono < session.mono_deadline && now.wall < session.wall_deadline;
}

}  // namespace

std::uint64_t credential_generation() noexcept { return g_generation.load(); }

void invalidate_personal_credentials() {
  g_generation.fetch_add(1);
  std::optional<PersonalSession> dropped;
  {
    std::lock_guard lock(g_cache_mutex);
    dropped.swap(g_cached);
  }
}

void invalidate_cached_session(const PersonalSession& session) {
  std::optional<PersonalSession> dropped;
  std::lock_guard lock(g_cache_mutex);
  if (g_cached && g_cached->generation == session.generation && g_cached->session_id == session.session_id &&
      g_cached->access_token == session.access_token) {
    dropped.swap(g_cached);
  }
}

std::optional<PersonalSession> cached_session_for(std::string_view account, const ClockReading& now) {
  std::lock_guard lock(g_cache_mutex);
  if (!g_cached || g_cached->account_id != account || !before_deadlines(*g_cached, now)) return std::nullopt;
  return *g_cached;
}

bool store_cached_session(const PersonalSession& session, const ClockReading& now) {
  if (!before_deadlines(session, now)) return false;
  std::optional<PersonalSession> previous;
  std::lock_guard lock(g_cache_mutex);
  previous.swap(g_cached);
  g_cached = session;
  return true;
}

AsyncMutex& personal_session_gate() {
  static AsyncMutex gate;
  return gate;
}

AsyncMutex& personal_credential_lock() {
  static AsyncMutex lock;
  return lock;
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
