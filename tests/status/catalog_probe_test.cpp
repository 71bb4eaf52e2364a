// The cloud probe of the status report: reachability for anyone without a session in memory, the signed
// catalogue request for a signed-in session, and the items built from its outcome.
#include "status/catalog_probe.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth/personal/renewal.hpp"
#include "auth/support/personal_cloud_fixture.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::status {
namespace {

using namespace std::chrono_literals;
using test::FakeMakerApi;
using test::FakeReply;

TEST(CloudProbeItems, EachOutcomeHasItsItems) {
  struct Case {
    CloudProbeOutcome outcome;
    ItemStatus status;
    const char* cloud_code;
    const char* account_code;
  };
  const std::vector<Case> cases = {
      {CloudProbeOutcome::Reachable, ItemStatus::ok, "cloud_reachable", "account_signed_in"},
      {CloudProbeOutcome::Authorized, ItemStatus::ok, "cloud_inference_authorized", "account_signed_in"},
      {CloudProbeOutcome::AuthRejected, ItemStatus::error, "cloud_inference_auth_rejected", "account_token_rejected"},
      {CloudProbeOutcome::Transient, ItemStatus::warning, "cloud_inference_transient", "account_signed_in"},
      {CloudProbeOutcome::Unreachable, ItemStatus::warning, "cloud_unreachable", "account_signed_in"},
      {CloudProbeOutcome::TimedOut, ItemStatus::warning, "probe_timed_out", "account_signed_in"},
  };
  auto account = [](SignInState sign_in, CloudProbeOutcome outcome) {
    return account_item(account_state(sign_in), outcome == CloudProbeOutcome::AuthRejected);
  };
  for (const auto& [outcome, status, cloud_code, account_code] : cases) {
    SCOPED_TRACE(cloud_code);
    const StatusItem cloud = cloud_reachability_item(cloud_outcome(outcome));
    EXPECT_EQ(cloud.id, "cloud-reachability");
    EXPECT_EQ(cloud.label, "Tavrin cloud");
    EXPECT_EQ(cloud.status, status);
    EXPECT_EQ(cloud.detail_code, cloud_code);
    EXPECT_EQ(account(SignInState::signed_in, outcome).detail_code, account_code);
  }
  EXPECT_EQ(cloud_reachability_item(CloudOutcome::timed_out).error, "probe timed out after 3s");
  EXPECT_EQ(account(SignInState::signed_out, CloudProbeOutcome::Reachable).detail_code, "account_signed_out");
  EXPECT_EQ(account(SignInState::session_expired, CloudProbeOutcome::Unreachable).detail_code, "account_expired");
  EXPECT_EQ(account(SignInState::signed_out, CloudProbeOutcome::AuthRejected).detail,
            "Tavrin cloud rejected the stored session. Sign in again.");
}

class CatalogProbe : public auth::personal::testing::MakerApiFixture {
 protected:
  CatalogProbe() { put_credential(record(key_json(key_))); }

  void hold_session() {
    ASSERT_TRUE(run_current_thread(auth::personal::cached_personal_session(true, std::nullopt, services_)));
  }
  CloudProbeOutcome probe(SignInState sign_in) {
    return run_current_thread(probe_managed_catalog(sign_in, endpoints_, services_));
  }
  void root_answers(int status) {
    api_.server().on("HEAD", "/", [status](const test::RecordedRequest&) { return FakeReply{.status = status}; });
  }
  std::size_t catalog_requests() const { return api_.requests_to("/v1/openrouter/catalog").size(); }

  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  EndpointCache endpoints_{clock_};
};

TEST_F(CatalogProbe, WithoutAHeldSessionOnlyReachabilityIsChecked) {
  api_.serve_catalog(FakeMakerApi::catalog_reply({"a"}));
  root_answers(200);
  EXPECT_EQ(probe(SignInState::signed_out), CloudProbeOutcome::Reachable);
  // Signed in, but nothing in memory yet: no renewal just for the status report. The answer of 20 s ago
  // at most serves again: reports close together ask the cloud once.
  clock_->advance(20s);
  EXPECT_EQ(probe(SignInState::signed_in), CloudProbeOutcome::Reachable);
  EXPECT_TRUE(api_.refresh_calls().empty());
  EXPECT_EQ(catalog_requests(), 0u);
  EXPECT_EQ(api_.requests_to("/").size(), 1u);
  EXPECT_EQ(api_.requests_to("/").at(0).method, "HEAD");

  root_answers(404);
  clock_->advance(1s);
  EXPECT_EQ(probe(SignInState::session_expired), CloudProbeOutcome::Unreachable);
  EXPECT_EQ(api_.requests_to("/").size(), 2u);
  services_.maker_api_base = "https://127.0.0.1:9";
  clock_->advance(21s);
  EXPECT_EQ(probe(SignInState::signed_out), CloudProbeOutcome::Unreachable);
}

TEST_F(CatalogProbe, AReportOverlappingARunningCheckGetsAnAnswerNotATimeOut) {
  auto gate = std::make_shared<test::FakeGate>();
  std::atomic<int> asked{0};
  api_.server().on_async("HEAD", "/", [gate, &asked](test::RecordedRequest) -> boost::asio::awaitable<FakeReply> {
    // Only the first check is held open; a later one is answered at once.
    if (asked.fetch_add(1) == 0) co_await test::wait_at_gate(gate);
    co_return FakeReply{.status = 200};
  });
  std::promise<CloudProbeOutcome> first;
  std::thread held([&] { first.set_value(probe(SignInState::signed_out)); });
  ASSERT_TRUE(api_.server().wait_for_requests(1));
  EXPECT_EQ(probe(SignInState::signed_out), CloudProbeOutcome::Reachable) << "nothing timed out";
  gate->open();
  held.join();
  EXPECT_EQ(first.get_future().get(), CloudProbeOutcome::Reachable);
  EXPECT_EQ(api_.requests_to("/").size(), 2u);
}

TEST_F(CatalogProbe, AHeldSessionAsksForTheCatalogue) {
  struct Case {
    const char* name;
    FakeReply reply;
    CloudProbeOutcome expected;
  };
  FakeReply too_large = FakeMakerApi::catalog_reply({"a"});
  too_large.body.resize(262'145, ' ');
  const std::vector<Case> cases = {
      {"valid catalogue", FakeMakerApi::catalog_reply({"a", "b"}), CloudProbeOutcome::Authorized},
      {"401", {.status = 401}, CloudProbeOutcome::AuthRejected},
      {"403", {.status = 403}, CloudProbeOutcome::AuthRejected},
      {"503", {.status = 503}, CloudProbeOutcome::Transient},
      {"too large", too_large, CloudProbeOutcome::Transient},
      {"invalid catalogue", {.status = 200, .body = R"({"wire":"chat"})"}, CloudProbeOutcome::Transient},
      {"proof rejected", FakeMakerApi::challenge("invalid_dpop_proof"), CloudProbeOutcome::Transient},
      // Last: a revoked session ends the enrolment.
      {"session revoked", FakeMakerApi::challenge("session_revoked"), CloudProbeOutcome::AuthRejected},
  };
  for (const auto& [name, reply, expected] : cases) {
    SCOPED_TRACE(name);
    hold_session();
    api_.serve_catalog(reply);
    const std::size_t before = catalog_requests();
    EXPECT_EQ(probe(SignInState::signed_in), expected);
    EXPECT_EQ(catalog_requests(), before + 1);
  }
  EXPECT_TRUE(api_.requests_to("/").empty());
}

}  // namespace
}  // namespace tavrin::status
