// Session renewal and acquisition against a loopback maker API: the signed refresh, the rotation
// marker through every outcome, clock resync, session ends, lost keys, and one renewal shared by
// every call that queued behind it.
#include "auth/personal/renewal.hpp"

#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/personal/transport.hpp"
#include "auth/support/personal_cloud_fixture.hpp"
#include "fakes/fake_maker_api.hpp"
#include "models/providers/registry.hpp"

namespace tavrin::auth::personal {
namespace {

using namespace std::chrono_literals;
using test::FakeMakerApi;
using test::FakeReply;
using testing::kAccount;

const std::string kSignIn(kSignInRequiredText);

class PersonalRenewal : public testing::MakerApiFixture {
 protected:
  void enroll(bool pending = false) { put_credential(record(key_json(key_), "r1", pending)); }
  std::string stored(bool pending, const std::string& refresh = "r1", bool key_lost = false) {
    return record(key_json(key_), refresh, pending, key_lost);
  }
  Result<PersonalSession> acquire(bool allow_renewal = true, std::optional<PersonalSession> rejected = std::nullopt) {
    return run_current_thread(cached_personal_session(allow_renewal, std::move(rejected), services_));
  }
};

TEST_F(PersonalRenewal, RenewsWithASignedProofStoresTheRotatedTokenAndCachesTheSession) {
  enroll();
  auto session = acquire();
  ASSERT_TRUE(session) << session.error().what();
  EXPECT_EQ(session->access_token->str(), "access-1");
  EXPECT_EQ(session->account_id, kAccount);
  EXPECT_EQ(stored_credential(), stored(false, "refresh-2"));

  const auto calls = api_.refresh_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].refresh_token, "r1");
  EXPECT_FALSE(calls[0].authorization);
  EXPECT_TRUE(calls[0].proof.signature_valid);
  EXPECT_EQ(calls[0].proof.claims.at("htm"), "POST");
  EXPECT_EQ(calls[0].proof.claims.at("htu"), api_.base_url() + "/auth/v2/refresh");
  EXPECT_FALSE(calls[0].proof.claims.contains("ath"));

  // The next call is served from the cache, sharing the token.
  auto again = acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->access_token, session->access_token);
  EXPECT_EQ(api_.refresh_calls().size(), 1u);
}

TEST_F(PersonalRenewal, ConcurrentCallsShareOneRenewal) {
  enroll();
  std::vector<std::thread> callers;
  std::vector<Result<PersonalSession>> results(10, std::unexpected(Error("not run")));
  for (std::size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = acquire(); });
  }
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(results[0]) << results[0].error().what();
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().what();
    EXPECT_EQ(result->access_token, results[0]->access_token);
  }
  EXPECT_EQ(api_.refresh_calls().size(), 1u);
}

TEST_F(PersonalRenewal, RefusedRenewalsSettleTheRotationMarker) {
  struct Case {
    const char* name;
    bool pending_before;
    FakeReply reply;
    std::string text;
    std::optional<bool> pending_after;  // none: the enrolment is removed
  };
  const std::vector<Case> cases = {
      {"429 before any rotation", false, {.status = 429}, "Cloud renewal unavailable (HTTP 429). Retry when connected.",
       false},
      {"503 leaves the outcome unknown", false, {.status = 503}, std::string(kServiceUnavailableText), true},
      {"403", false, {.status = 403}, std::string(kAccessDeniedText), false},
      {"400 with the marker already set", true, {.status = 400},
       "Cloud renewal unavailable (HTTP 400). Retry when connected.", true},
      {"session revoked", true, FakeMakerApi::challenge("session_revoked"), kSignIn, std::nullopt},
      {"invalid grant", false, FakeMakerApi::challenge("invalid_grant"), kSignIn, std::nullopt},
      {"a challenge with more parameters is no session end", false,
       {.status = 401, .headers = {{"WWW-Authenticate", R"(DPoP error="session_revoked", x="1")"}}},
       "Cloud renewal unavailable (HTTP 401). Retry when connected.", false},
      {"proof rejected", false, FakeMakerApi::challenge("invalid_dpop_proof"), std::string(kProofRejectedText), false},
      {"proof rejected while pending", true, FakeMakerApi::challenge("invalid_dpop_proof"),
       std::string(kProofRejectedText), true},
      {"unreadable answer", false, {.status = 200, .body = "{"}, "Invalid cloud renewal response", true},
      {"lifetime out of range", false, FakeMakerApi::tokens_reply({.expires_in = 901}), "Invalid personal cloud session",
       true},
      {"another session", false, FakeMakerApi::tokens_reply({.session_id = "11111111-2222-4333-8444-555555555555"}),
       "Cloud renewal returned an unexpected session", true},
      {"another user", false, FakeMakerApi::tokens_reply({.user_id = "11111111-2222-4333-8444-555555555555"}),
       "Cloud renewal returned an unexpected session", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enroll(c.pending_before);
    api_.script_refresh({c.reply});
    const std::uint64_t generation = services_.session->generation();
    auto session = acquire();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().what(), c.text);
    if (c.pending_after) {
      EXPECT_EQ(stored_credential(), stored(*c.pending_after));
      EXPECT_EQ(services_.session->generation(), generation);
    } else {
      EXPECT_EQ(stored_credential(),
                R"({"user":{"id":")" + std::string(kAccount) + R"(","email":"","name":""},"verified_at":100})");
      EXPECT_EQ(services_.session->generation(), generation + 1);
    }
  }
}

TEST_F(PersonalRenewal, AProofClockSkewIsCorrectedOnceFromTheServersDate) {
  auto http_date = [](std::int64_t unix_secs) {
    std::time_t t = unix_secs;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof(buffer), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buffer);
  };
  const auto now = static_cast<std::int64_t>(unix_now_secs(real_clock()));
  enroll();
  // The service's clock is 600 s ahead of the first proof's.
  api_.respond_refresh([&](const test::RefreshCall& call, std::size_t index) {
    if (index > 0) return FakeMakerApi::tokens_reply({});
    const auto iat = call.proof.claims.value("iat", std::int64_t{0});
    return FakeMakerApi::challenge("proof_clock_skew", {{"Date", http_date(iat + 600)}});
  });
  auto session = acquire();
  ASSERT_TRUE(session) << session.error().what();
  auto calls = api_.refresh_calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto first_iat = calls[0].proof.claims.at("iat").get<std::int64_t>();
  const auto second_iat = calls[1].proof.claims.at("iat").get<std::int64_t>();
  // Corrected by the offset measured when the answer came, never less than the service's lead.
  EXPECT_GE(second_iat - first_iat, 600);
  EXPECT_GT(services_.cloud_clock->seconds.load(), 0);
  EXPECT_NE(calls[0].proof.claims.at("jti"), calls[1].proof.claims.at("jti"));
  services_.cloud_clock->seconds = 0;

  // Too far off, or a second skew answer: no further attempt; the marker is taken back.
  const std::vector<std::pair<std::vector<FakeReply>, std::size_t>> refusals = {
      {{FakeMakerApi::challenge("proof_clock_skew", {{"Date", http_date(now + 1000)}})}, 1},
      {{FakeMakerApi::challenge("proof_clock_skew")}, 1},
      {{FakeMakerApi::challenge("proof_clock_skew", {{"Date", http_date(now)}})}, 2},
  };
  for (const auto& [replies, attempts] : refusals) {
    services_.session->invalidate_credentials();
    enroll();
    api_.script_refresh(replies);
    const std::size_t before = api_.refresh_calls().size();
    auto refused = acquire();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), kCheckClockText);
    EXPECT_EQ(api_.refresh_calls().size() - before, attempts);
    EXPECT_EQ(stored_credential(), stored(false));
  }
}

TEST_F(PersonalRenewal, ALostKeyIsMarkedAndTheCredentialRefusedAfterwards) {
  auto other = create_device_key();
  ASSERT_TRUE(other);
  Key mismatched(KeyKind::Software, key_.material, other->public_xy);
  put_credential(record(key_json(mismatched), "r1", true));
  auto session = acquire();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().what(), kKeyLostText);
  EXPECT_EQ(stored_credential(), record(key_json(mismatched), "r1", false, true));
  EXPECT_TRUE(api_.refresh_calls().empty());
  EXPECT_EQ(acquire().error().what(), kKeyLostText);
}

TEST_F(PersonalRenewal, NoAnswerLeavesTheMarkerSet) {
  enroll();
  services_.maker_api_base = "https://127.0.0.1:1";
  auto session = acquire();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().what(), kCloudUnconfirmedText);
  EXPECT_EQ(stored_credential(), stored(true));
}

TEST_F(PersonalRenewal, ACallerThatStopsWaitingLeavesTheRenewalToFinishAndKeepItsToken) {
  enroll();
  auto gate = std::make_shared<test::FakeGate>();
  CancelToken stop_waiting;
  // The service spends a refresh token once; the caller gives up as soon as its request has arrived.
  api_.respond_refresh([&](const test::RefreshCall& call, std::size_t index) {
    if (index > 0 && call.refresh_token == "r1") return FakeMakerApi::challenge("invalid_grant");
    FakeReply held = FakeMakerApi::tokens_reply({});
    held.chunks = {held.body.substr(0, 5), held.body.substr(5)};
    held.hold_after_first_chunk = gate;
    stop_waiting.cancel();
    return held;
  });
  auto drive = [&]() -> Task<std::pair<Result<PersonalSession>, Result<PersonalSession>>> {
    // As a time-out around a cloud call (the web search's, a chat title's) would.
    Task<Result<PersonalSession>> bounded =
        with_cancel(cached_personal_session(true, std::nullopt, services_), stop_waiting);
    Result<PersonalSession> first = co_await std::move(bounded);
    gate->open();
    Task<Result<PersonalSession>> again = cached_personal_session(true, std::nullopt, services_);
    Result<PersonalSession> second = co_await std::move(again);
    co_return std::pair{std::move(first), std::move(second)};
  };
  auto [first, second] = run_current_thread(drive());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), "cancelled");
  // The next caller is served by the renewal that went on: one refresh, its rotated token kept.
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(second->access_token->str(), "access-1");
  EXPECT_EQ(api_.refresh_calls().size(), 1u);
  EXPECT_EQ(stored_credential(), stored(false, "refresh-2"));
}

TEST_F(PersonalRenewal, ASessionThatExpiresInTransitIsNotCachedButItsTokenIsKept) {
  enroll();
  api_.script_refresh({FakeMakerApi::tokens_reply({.expires_in = 1})});
  // Time moves on once the request has reached the service.
  class InTransit final : public Clock {
   public:
    explicit InTransit(const test::FakeMakerApi& api) : api_(api) {}
    SystemTime system_now() const override { return start_.wall + passed(); }
    MonotonicTime monotonic_now() const override { return start_.mono + passed(); }

   private:
    std::chrono::seconds passed() const { return api_.refresh_calls().empty() ? 0s : 2s; }
    const test::FakeMakerApi& api_;
    const ClockReading start_ = real_clock().now();
  };
  services_.clock = std::make_shared<const InTransit>(api_);
  auto session = acquire();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().what(), "Cloud credential expired in transit. Retry cloud access.");
  EXPECT_EQ(stored_credential(), stored(false, "refresh-2"));
}

TEST_F(PersonalRenewal, DiagnosticsAndRejectedSessionsNeverCauseASecondRenewal) {
  enroll();
  auto diagnostics = acquire(false);
  ASSERT_FALSE(diagnostics);
  EXPECT_EQ(diagnostics.error().what(), kDiagnosticsWaitText);
  EXPECT_TRUE(api_.refresh_calls().empty());

  api_.script_refresh({FakeMakerApi::tokens_reply({.access_token = "a1"}),
                       FakeMakerApi::tokens_reply({.access_token = "a2", .refresh_token = "refresh-3"})});
  auto first = acquire();
  ASSERT_TRUE(first);
  // Refused by the service: dropped and renewed once.
  auto second = acquire(true, *first);
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(second->access_token->str(), "a2");
  // A retry with the older session after another call renewed gets the newer one, no renewal.
  auto third = acquire(true, *first);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->access_token, second->access_token);
  EXPECT_EQ(api_.refresh_calls().size(), 2u);

  // A session from before an invalidation is refused outright.
  services_.session->invalidate_credentials();
  EXPECT_EQ(acquire(true, *second).error().what(), kSignIn);
}

TEST_F(PersonalRenewal, ASessionOfAnotherAccountOrEnrolmentIsNeverHandedOut) {
  enroll();
  // Left in the cache by another account before an account change that did not empty it.
  PersonalSession foreign;
  foreign.key = key_;
  foreign.account_id = "11111111-2222-4333-8444-555555555555";
  foreign.access_token = std::make_shared<const WipedString>("foreign");
  foreign.session_id = *Uuid::parse(testing::kSessionId);
  foreign.generation = services_.session->generation();
  const ClockReading now = services_.clock->now();
  std::tie(foreign.wall_deadline, foreign.mono_deadline) = session_deadlines(now, 900);
  ASSERT_TRUE(services_.session->store_cached(foreign, now));
  auto mine = acquire();
  ASSERT_TRUE(mine) << mine.error().what();
  EXPECT_EQ(mine->account_id, kAccount);
  EXPECT_EQ(mine->access_token->str(), "access-1");
  EXPECT_EQ(api_.refresh_calls().size(), 1u);

  // A retry whose session the service refused, after the stored enrolment moved to another server-side
  // session: no renewal of the new enrolment on its behalf.
  put_credential(record(key_json(key_), "refresh-2", false, false, kAccount, "11111111-2222-4333-8444-555555555555"));
  auto retried = acquire(true, *mine);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().what(), kSignIn);
  EXPECT_EQ(api_.refresh_calls().size(), 1u);
}

}  // namespace
}  // namespace tavrin::auth::personal
