// The personal cloud's session state: session deadlines, the acceptance test of a session answer,
// the cache's hit rule on both clocks, which invalidation drops which session, and which account may
// use the cloud.
#include "auth/personal/session.hpp"
#include "auth/services.hpp"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "accounts/account_startup.hpp"
#include "accounts/credential_owner.hpp"
#include "accounts/personal_credential.hpp"
#include "database/storage_test_support.hpp"
#include "platform/account_context.hpp"

namespace tavrin::auth::personal {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCacheAccount = "0f8fad5b-d9cb-469f-a165-70867728950e";

ClockReading t0() { return {std::chrono::system_clock::time_point(1000s), std::chrono::steady_clock::time_point(50s)}; }

PersonalSession session_at(const PersonalSessionState& state, const ClockReading& start, std::uint64_t lifetime,
                           std::string account = kCacheAccount) {
  PersonalSession s;
  s.key = Key(KeyKind::Software, "m", "p");
  s.account_id = std::move(account);
  std::tie(s.wall_deadline, s.mono_deadline) = session_deadlines(start, lifetime);
  s.access_token = std::make_shared<const WipedString>("token");
  s.session_id = *Uuid::parse("6f9619ff-8b86-4d01-b42d-00cf4fc964ff");
  s.generation = state.generation();
  return s;
}

TEST(SessionDeadlines, KeepAMarginOfAQuarterUpToAMinute) {
  const std::pair<std::uint64_t, std::chrono::milliseconds> cases[] = {
      {900, 840s}, {241, 181s}, {240, 180s}, {120, 90s}, {100, 75s}, {4, 3s}, {1, 750ms}};
  for (const auto& [lifetime, usable] : cases) {
    SCOPED_TRACE(lifetime);
    const auto [wall, mono] = session_deadlines(t0(), lifetime);
    EXPECT_EQ(wall - t0().wall, usable);
    EXPECT_EQ(mono - t0().mono, usable);
  }
}

TEST(ValidateSessionTokens, AcceptsOnlyAUsableAnswer) {
  Tokens good;
  good.access_token = "a";
  good.refresh_token = "r";
  good.token_type = "DPoP";
  good.expires_in = 900;
  good.expires_at = 1;
  good.session_id = *Uuid::parse("6f9619ff-8b86-4d01-b42d-00cf4fc964ff");
  good.user_id = *Uuid::parse(kCacheAccount);
  EXPECT_EQ(validate_session_tokens(good).value(), 900u);
  good.expires_in = 1;
  EXPECT_EQ(validate_session_tokens(good).value(), 1u);
  const std::vector<std::pair<const char*, void (*)(Tokens&)>> refused = {
      {"lower-case type", [](Tokens& t) { t.token_type = "dpop"; }},
      {"empty access token", [](Tokens& t) { t.access_token.clear(); }},
      {"empty refresh token", [](Tokens& t) { t.refresh_token.clear(); }},
      {"lifetime 0", [](Tokens& t) { t.expires_in = 0; }},
      {"lifetime 901", [](Tokens& t) { t.expires_in = 901; }},
      {"expires_at 0", [](Tokens& t) { t.expires_at = 0; }},
      {"nil session", [](Tokens& t) { t.session_id = Uuid{}; }},
      {"nil user", [](Tokens& t) { t.user_id = Uuid{}; }},
  };
  for (const auto& [name, change] : refused) {
    SCOPED_TRACE(name);
    Tokens t = good;
    change(t);
    auto checked = validate_session_tokens(t);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().what(), "Invalid personal cloud session");
  }
}

TEST(SessionCache, HandsOutASessionOnlyBeforeBothDeadlinesAndForItsAccount) {
  PersonalSessionState state;
  const PersonalSession session = session_at(state, t0(), 120);
  ASSERT_TRUE(state.store_cached(session, t0()));
  auto hit = state.cached_for(kCacheAccount, {t0().wall + 89s, t0().mono + 89s});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->access_token, session.access_token);  // shared, not copied
  EXPECT_FALSE(state.cached_for("other", t0()));
  // The wall clock set back does not extend a session past its monotonic deadline, nor the reverse.
  EXPECT_FALSE(state.cached_for(kCacheAccount, {t0().wall - 3600s, t0().mono + 90s}));
  EXPECT_FALSE(state.cached_for(kCacheAccount, {t0().wall + 90s, t0().mono}));
  // Expiry alone leaves the entry in place.
  EXPECT_TRUE(state.cached_for(kCacheAccount, t0()));
  // A session whose deadline has passed by the time it would be stored is not stored.
  state.invalidate_credentials();
  EXPECT_FALSE(state.store_cached(session_at(state, t0(), 4), {t0().wall + 3s, t0().mono}));
  EXPECT_FALSE(state.cached_for(kCacheAccount, t0()));
}

TEST(SessionCache, InvalidationDropsOnlyThatIssuedSession) {
  PersonalSessionState state;
  const PersonalSession first = session_at(state, t0(), 900);
  ASSERT_TRUE(state.store_cached(first, t0()));
  // Renewed since: same session id, a new token.
  PersonalSession renewed = session_at(state, t0(), 900);
  ASSERT_TRUE(state.store_cached(renewed, t0()));
  state.invalidate_cached(first);
  EXPECT_TRUE(state.cached_for(kCacheAccount, t0()));
  state.invalidate_cached(renewed);
  EXPECT_FALSE(state.cached_for(kCacheAccount, t0()));

  ASSERT_TRUE(state.store_cached(renewed, t0()));
  const std::uint64_t before = state.generation();
  state.invalidate_credentials();
  EXPECT_EQ(state.generation(), before + 1);
  EXPECT_FALSE(state.cached_for(kCacheAccount, t0()));
}

TEST(SessionCache, EachServicesRecordKeepsItsOwnAndItsCopiesShareIt) {
  AuthServices program;
  const AuthServices copy = program;
  const AuthServices other;
  ASSERT_TRUE(program.session->store_cached(session_at(*program.session, t0(), 900), t0()));
  EXPECT_TRUE(copy.session->cached_for(kCacheAccount, t0()));
  EXPECT_FALSE(other.session->cached_for(kCacheAccount, t0()));
  copy.session->invalidate_credentials();
  EXPECT_FALSE(program.session->cached_for(kCacheAccount, t0()));
  EXPECT_EQ(program.session->generation(), 1u);
  EXPECT_EQ(other.session->generation(), 0u);
}

class PersonalCloudAccount : public database::testing::StorageTest {
 protected:
  PersonalCloudAccount() {
    static std::once_flag once;
    std::call_once(once, [] { (void)platform::set_account_context(kCacheAccount); });
    EXPECT_TRUE(owner_->init(std::chrono::milliseconds(0)));
  }
  std::shared_ptr<accounts::CredentialOwner> owner_ = std::make_shared<accounts::CredentialOwner>();
};

TEST_F(PersonalCloudAccount, NamesTheAccountOnlyWhileItIsCurrentAndNotBeingSignedOut) {
  const std::string sign_in(kSignInRequiredText);
  EXPECT_EQ(accounts::personal_cloud_account(owner_).error().what(), sign_in);  // no current-user file
  ASSERT_TRUE(accounts::write_current_user(std::string("someone-else")));
  EXPECT_EQ(accounts::personal_cloud_account(owner_).error().what(), sign_in);
  ASSERT_TRUE(accounts::write_current_user(std::string(kCacheAccount)));
  EXPECT_EQ(accounts::personal_cloud_account(owner_).value(), kCacheAccount);
  auto marker = accounts::pending_clear_marker_path(kCacheAccount);
  ASSERT_TRUE(marker);
  std::filesystem::create_directories(marker->parent_path());
  std::ofstream(*marker) << "";
  EXPECT_EQ(accounts::personal_cloud_account(owner_).error().what(), sign_in);
  EXPECT_EQ(accounts::personal_cloud_account(std::make_shared<accounts::CredentialOwner>()).error().what(),
            "The main Tavrin app must be running for managed cloud access")
      << "a record that holds no lock";
}

}  // namespace
}  // namespace tavrin::auth::personal
