#include "integrations/managed/attempts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::integrations::managed {
namespace {

std::shared_ptr<ConnectionAttempt> attempt(std::string id, const char* provider, AttemptPhase phase) {
  auto made = std::make_shared<ConnectionAttempt>(id, "c-" + id, provider, std::nullopt, std::nullopt,
                                                  AuthMethod::OAuth, AccessMode::Read);
  made->update([&](AttemptSnapshot& snapshot) { snapshot.phase = phase; });
  return made;
}

TEST(AttemptRegistry, PollsCancelsAndPrunes) {
  IntegrationCatalogue catalogue(program_catalogue_settings());
  AttemptRegistry registry;
  auto done = attempt("done", "linear", AttemptPhase::complete);
  auto failed = attempt("failed", "linear", AttemptPhase::error);
  auto running = attempt("running", "notion", AttemptPhase::starting);
  registry.add("done", done);
  registry.add("failed", failed);
  registry.add("running", running);

  EXPECT_EQ(to_json(*registry.attempt_snapshot("running")).dump(),
            R"({"id":"running","phase":"starting","authorization_url":null,"connection_id":"c-running","error":null})");
  EXPECT_EQ(registry.attempt_snapshot("nope").error().what(), "Unknown sign-in attempt");
  EXPECT_EQ(registry.cancel_attempt("nope").error().what(), "Unknown sign-in attempt");
  ASSERT_TRUE(registry.cancel_attempt("done"));
  EXPECT_FALSE(done->cancelled.fired());

  EXPECT_TRUE(registry.active_attempt_for_provider(catalogue, "linear")->is_null());
  EXPECT_EQ(registry.active_attempt_for_provider(catalogue, "Linear").error().what(),
            "Unsupported integration provider: Linear");
  publish_authorization_url(*running, "https://auth.example/authorize?state=s");
  EXPECT_EQ(registry.active_attempt_for_provider(catalogue, "notion")->dump(),
            R"({"attempt":{"id":"running","phase":"authorizing","authorization_url":"https://auth.example/authorize?state=s",)"
            R"("connection_id":"c-running","error":null},"auth_method":"oauth","access_mode":"read","region":null,)"
            R"("connection_id":null})");

  registry.cancel_connection_attempts("c-running");
  EXPECT_TRUE(running->cancelled.fired());
  registry.prune_finished_attempts();
  EXPECT_FALSE(registry.attempt_snapshot("done"));
  EXPECT_FALSE(registry.attempt_snapshot("failed"));
  EXPECT_TRUE(registry.attempt_snapshot("running"));
}

TEST(AttemptRegistry, AdmitsOneRunningAttemptPerProviderAndEightInAll) {
  AttemptRegistry registry;
  const char* providers[] = {"linear", "notion", "stripe", "github", "attio", "close", "granola", "clickup"};
  ASSERT_TRUE(registry.admit("old", attempt("old", "posthog", AttemptPhase::error)));
  std::vector<std::shared_ptr<ConnectionAttempt>> running;
  for (const char* provider : providers) {
    running.push_back(attempt(provider, provider, AttemptPhase::verifying));
    ASSERT_TRUE(registry.admit(provider, running.back()));
  }
  auto refused = registry.admit("again", attempt("again", "linear", AttemptPhase::starting));
  EXPECT_EQ(refused ? "admitted" : refused.error().what(), "This app already has a sign-in in progress");
  auto ninth = registry.admit("ninth", attempt("ninth", "posthog", AttemptPhase::starting));
  EXPECT_EQ(ninth ? "admitted" : ninth.error().what(), "Too many sign-ins in progress");
  running[0]->update([](AttemptSnapshot& snapshot) { snapshot.phase = AttemptPhase::cancelled; });
  EXPECT_TRUE(registry.admit("next", attempt("next", "posthog", AttemptPhase::starting)));
}

// Finished attempts stay readable until a start finds 64 held; that start removes the finished ones only.
TEST(AttemptRegistry, KeepsFinishedAttemptsUntilSixtyFourAreHeld) {
  AttemptRegistry registry;
  ASSERT_TRUE(registry.admit("running", attempt("running", "notion", AttemptPhase::authorizing)));
  for (int n = 0; n < 62; ++n) {
    const std::string id = "done" + std::to_string(n);
    ASSERT_TRUE(registry.admit(id, attempt(id, "linear", AttemptPhase::complete)));
  }
  ASSERT_TRUE(registry.admit("failed", attempt("failed", "github", AttemptPhase::error)));
  EXPECT_TRUE(registry.attempt_snapshot("done0")) << "63 were held: nothing is removed";
  EXPECT_TRUE(registry.attempt_snapshot("failed"));
  ASSERT_TRUE(registry.admit("next", attempt("next", "stripe", AttemptPhase::starting)));
  EXPECT_EQ(registry.attempt_snapshot("done0").error().what(), "Unknown sign-in attempt");
  EXPECT_FALSE(registry.attempt_snapshot("failed"));
  for (const char* kept : {"running", "next"}) EXPECT_TRUE(registry.attempt_snapshot(kept)) << kept;
}

TEST(AttemptIds, RandomAndValidated) {
  auto id = random_hex_id();
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_connection_id(*id));
  EXPECT_NE(*id, *random_hex_id());
  EXPECT_TRUE(is_connection_id("0123456789ABCDEFabcdef0123456789"));
  EXPECT_FALSE(is_connection_id("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(is_connection_id("0123456789abcdef0123456789abcdeg"));
}

}  // namespace
}  // namespace tavrin::integrations::managed
