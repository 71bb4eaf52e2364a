// The report's preflight: the account state read from the account context and the stored session, and
// one pass over the account's storage and settings per cache life.
#include "status/preflight.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "auth/personal/key.hpp"
#include "auth/personal_credential.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::status {
namespace {

using namespace std::chrono_literals;

struct Calls {
  std::atomic<int> registry{0};
  std::atomic<int> session{0};
  std::atomic<int> strategies{0};
  // The settings files in the order they were read (one run at a time writes it).
  std::string settings_read;
};

// Sources answering as given; `calls` counts what the probe asked.
PreflightSources sources(Calls& calls, Result<std::string> account, Result<std::string> cloud, Status session) {
  return PreflightSources{
      .provider_registry = [&calls]() -> Task<models::providers::ProviderRegistry> {
        ++calls.registry;
        co_return models::providers::ProviderRegistry{};
      },
      .current_account = [account] { return account; },
      .cloud_account = [cloud] { return cloud; },
      .load_session = [&calls, session](std::string) -> Task<Status> {
        ++calls.session;
        co_return session;
      },
      .strategies =
          [&calls] {
            ++calls.strategies;
            calls.settings_read += "strategies ";
            return models::routing::LoadedStrategies{};
          },
      .chat_model =
          [&calls] {
            calls.settings_read += "chat-model ";
            models::ActiveChatModel model;
            model.fell_back = true;
            return model;
          },
      .embedding_fell_back =
          [&calls] {
            calls.settings_read += "embedding ";
            return true;
          },
  };
}

class StatusPreflightProbe : public ::testing::Test {
 protected:
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
};

TEST_F(StatusPreflightProbe, TellsTheAccountStateFromTheContextAndTheStoredSession) {
  const std::string sign_in(auth::personal::kSignInRequiredText);
  const std::string lost(auth::personal::kKeyLostText);
  struct Case {
    const char* what;
    Result<std::string> account;
    Result<std::string> cloud;
    Status session;
    AccountState expected;
    bool session_read;
  };
  const Case cases[] = {
      {"never set up", fail("Account has not been initialized"), "u1", {}, AccountState::signed_out, false},
      {"signed out", fail("Sign in before accessing personal data"), "u1", {}, AccountState::signed_out, false},
      {"a context holding a failure", fail("Could not locate account storage"), "u1", {}, AccountState::storage_unavailable,
       false},
      {"no personal cloud credential", "u1", fail(sign_in), {}, AccountState::session_expired, false},
      {"a lost signing key", "u1", "u1", fail(lost), AccountState::session_expired, true},
      {"a store that cannot be opened", "u1", "u1", fail("could not open the app database: disk I/O error"),
       AccountState::storage_unavailable, true},
      {"a record that loads", "u1", "u1", {}, AccountState::signed_in, true},
  };
  for (const Case& c : cases) {
    ProbeCache<Result<StatusPreflight>> cache{clock_};
    Calls calls;
    auto got = run_current_thread(status_preflight_probe(cache, sources(calls, c.account, c.cloud, c.session)));
    ASSERT_TRUE(got) << c.what << ": " << got.error().what();
    EXPECT_EQ(got->account_state, c.expected) << c.what;
    EXPECT_EQ(calls.session.load() > 0, c.session_read) << c.what;
    EXPECT_TRUE(got->chat_model.fell_back) << c.what;
    EXPECT_TRUE(got->embedding_fell_back) << c.what;
  }
}

TEST_F(StatusPreflightProbe, ReadsOncePerCacheLife) {
  Calls calls;
  ProbeCache<Result<StatusPreflight>> cache{clock_};
  const PreflightSources from = sources(calls, "u1", "u1", {});
  ASSERT_TRUE(run_current_thread(status_preflight_probe(cache, from)));
  clock_->advance(5s);
  auto second = run_current_thread(status_preflight_probe(cache, from));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->account_state, AccountState::signed_in);
  EXPECT_EQ(calls.registry.load(), 1);
  EXPECT_EQ(calls.session.load(), 1);
  EXPECT_EQ(calls.strategies.load(), 1);
  EXPECT_EQ(calls.settings_read, "strategies embedding chat-model ");
  clock_->advance(16s);
  ASSERT_TRUE(run_current_thread(status_preflight_probe(cache, from)));
  EXPECT_EQ(calls.registry.load(), 2) << "a record older than 20 s is read again";
}

}  // namespace
}  // namespace tavrin::status
