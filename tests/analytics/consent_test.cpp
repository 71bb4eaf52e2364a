// Consent changes against a real app database and the loopback ingestion fake: each switch-off opens a
// new consent period and empties the outbox, a switch-on keeps the period and announces itself once, a
// switch-on that cannot be saved or published is rolled back into a period of its own; both consent-lock
// holders stop at the shutdown; without an outbox of its own the state publishes to the process's database
// and its drain to the caller's; a hung ingestion host keeps neither a consent change nor the onboarding
// flag query for longer than the consent wait.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/consent.hpp"
#include "analytics/flags.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "database/app/analytics_outbox.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/storage/device_file_key.hpp"
#include "fakes/fake_posthog.hpp"
#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::analytics {
namespace {

namespace fs = std::filesystem;
namespace db = database::app;
using nlohmann::json;
using namespace std::chrono_literals;

class ConsentChangeTest : public ::testing::Test {
 protected:
  ConsentChangeTest() = default;
  ~ConsentChangeTest() override {
    runtime_.stop();
  }
  void SetUp() override {
    runtime_.start(2);
    (void)platform::set_account_context("analytics-test");
    auto path = db::app_database_path();
    ASSERT_TRUE(path) << path.error().what();
    auto opened = run_current_thread(db::open_app_database_connection(*path));
    ASSERT_TRUE(opened) << opened.error().what();
    state_ = std::make_shared<AnalyticsState>();
    state_->path = temp_.path() / "state" / "analytics.json";
    state_->persisted.device_id = "dev";
    state_->persisted.account_id = "acct";
    database_.emplace(*opened);
    state_->outbox_database = *opened;
    publish();
  }

  // A client of the fake whose worker runs on the test's runtime; waits the test does not look at are long.
  void start_client(AnalyticsTimings timings) {
    AnalyticsClientOptions options =
        build_analytics_client_options(test::FakePosthog::kProjectKey, posthog_.host(), true, true, state_->enabled);
    options.timings = timings;
    options.http.extra_ca_pem = posthog_.certificate_pem();
    auto client = AnalyticsClient::create(std::move(options));
    ASSERT_TRUE(client) << client.error().what();
    state_->client = *client;
    state_->client->start(runtime_.executor());
  }
  void publish() { ASSERT_TRUE(run_current_thread(sync_analytics_context(*state_))); }
  Status set_enabled(bool enabled) {
    return run_current_thread(analytics_set_enabled(state_, enabled, [this] { ++announced_; }));
  }
  void queue(std::uint64_t epoch, bool enabled = true) {
    const CaptureContext context{"helper", "acct", true, enabled, epoch, "production"};
    // Written straight in: the queueing itself refuses a context that is not current.
    auto written = database_->connection().call_blocking([&](database::Connection& conn) {
      return conn.exec("INSERT INTO analytics_outbox (event, properties, created_at, context) VALUES ('labs_viewed', "
                       "'{}', 5, '" + db::capture_context_json(context) + "')");
    });
    ASSERT_TRUE(written) << written.error().what();
  }
  std::int64_t queued() {
    auto count = database_->connection().call_blocking(
        [](database::Connection& c) { return c.query_int64("SELECT count(*) FROM analytics_outbox"); });
    return count.value_or(-1);
  }
  CaptureContext published() {
    auto stored = run_current_thread(db::load_analytics_context(*database_));
    EXPECT_TRUE(stored && *stored);
    return stored && *stored ? **stored : CaptureContext{};
  }
  json file() { return json::parse(read_file(state_->path).value_or("null"), nullptr, false); }

  test::TempDir temp_{"tavrin-analytics-consent"};
  test::ScopedEnv data_{"XDG_DATA_HOME", (temp_.path() / "data").string()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (temp_.path() / "config").string()};
  test::FakePosthog posthog_;
  Runtime runtime_;
  std::optional<db::AppDatabase> database_;
  std::shared_ptr<AnalyticsState> state_;
  int announced_ = 0;
};

TEST_F(ConsentChangeTest, OffOpensANewPeriodAndEmptiesTheOutboxOnKeepsItAndAnnouncesItselfOnce) {
  state_->persisted.last_launched_version = "1.0.0";
  state_->persisted.identified_account = "acct";
  state_->persisted.other["personal_first_cloud"] = {{"digest", std::string(64, 'a')}};
  queue(0);
  ASSERT_EQ(queued(), 1);

  ASSERT_TRUE(set_enabled(false));
  EXPECT_FALSE(state_->enabled->load()) << "the send gate is shut";
  EXPECT_EQ(queued(), 0) << "the switch-off empties the outbox";
  json saved = file();
  EXPECT_EQ(saved["analytics_enabled"], false);
  EXPECT_EQ(saved["consent_epoch"], 1);
  EXPECT_FALSE(saved.contains("personal_first_cloud"));
  EXPECT_TRUE(saved["last_launched_version"].is_null());
  EXPECT_FALSE(state_->persisted.identified_account);
  EXPECT_EQ(published().consent_epoch, 1u);
  EXPECT_FALSE(published().analytics_enabled);
  EXPECT_EQ(announced_, 0) << "a switch-off is not announced";

  // Off again: the same period, the outbox emptied again.
  queue(1);
  ASSERT_TRUE(set_enabled(false));
  EXPECT_EQ(file()["consent_epoch"], 1);
  EXPECT_EQ(queued(), 0);

  ASSERT_TRUE(set_enabled(true));
  EXPECT_TRUE(state_->enabled->load());
  EXPECT_EQ(file()["analytics_enabled"], true);
  EXPECT_EQ(file()["consent_epoch"], 1) << "switching on keeps the period";
  EXPECT_TRUE(published().analytics_enabled);
  EXPECT_EQ(announced_, 1);

  // A row of the earlier period is never delivered, one of this period is.
  state_->client = *AnalyticsClient::create({});
  queue(0);
  queue(1);
  run_current_thread(drain_analytics_outbox(state_, *database_));
  EXPECT_EQ(queued(), 0);
  ASSERT_EQ(state_->client->queued().size(), 1u);
  EXPECT_EQ(state_->client->queued()[0].distinct_id, "acct");
}

TEST_F(ConsentChangeTest, ASwitchOnThatCannotBeSavedOrPublishedIsRolledBackIntoAPeriodOfItsOwn) {
  ASSERT_TRUE(set_enabled(false));  // epoch 1
  struct Case {
    const char* name;
    bool unwritable;
    std::uint64_t other_writer_epoch;  // 0: none
    std::string error;
  };
  const Case cases[] = {
      {"the state file cannot be written", true, 0, ""},
      {"another writer published a later period", false, 50, "analytics consent context is stale"},
  };
  const fs::path writable = state_->path;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = state_->persisted.consent_epoch;
    if (c.unwritable) {
      // A file where the state's folder would be.
      std::ofstream(temp_.path() / "blocked") << "x";
      state_->path = temp_.path() / "blocked" / "analytics.json";
    }
    if (c.other_writer_epoch != 0) {
      ASSERT_TRUE(run_current_thread(db::replace_analytics_context(
          *database_, {"other", std::nullopt, false, true, c.other_writer_epoch, std::nullopt})));
    }
    Status switched = set_enabled(true);
    ASSERT_FALSE(switched);
    if (!c.error.empty()) {
      EXPECT_EQ(switched.error().what(), c.error);
    }
    EXPECT_FALSE(state_->persisted.analytics_enabled);
    EXPECT_EQ(state_->persisted.consent_epoch, before + 1);
    EXPECT_FALSE(state_->enabled->load());
    EXPECT_EQ(announced_, 0);
    state_->path = writable;
  }
}

TEST_F(ConsentChangeTest, ConsentChangesAndOnboardingStopAtTheShutdown) {
  run_current_thread(end_analytics_session(state_, std::nullopt));
  const std::uint64_t epoch = state_->persisted.consent_epoch;
  Status switched = set_enabled(false);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().what(), "analytics is shutting down");
  EXPECT_EQ(state_->persisted.consent_epoch, epoch);
  auto begun = run_current_thread(begin_onboarding_run(state_));
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().what(), "analytics is shutting down");
  EXPECT_FALSE(state_->persisted.onboarding);
}

TEST_F(ConsentChangeTest, SignOutKeepsTheLeavingContextOnceAndSavesAFreshAnonymousIdentity) {
  state_->persisted.identified_account = "acct";
  run_current_thread(reset_identity_for_sign_out(state_));
  ASSERT_TRUE(state_->persisted.outgoing_context);
  EXPECT_EQ(state_->persisted.outgoing_context->device_id, "dev");
  EXPECT_EQ(state_->persisted.outgoing_context->account_id, std::optional<std::string>("acct"));
  EXPECT_FALSE(state_->persisted.account_id);
  EXPECT_FALSE(state_->persisted.identified_account);
  const std::string first = state_->persisted.device_id;
  EXPECT_NE(first, "dev");
  EXPECT_EQ(load_analytics_state(state_->path).device_id, first);

  // A context kept already is not replaced by the anonymous one.
  run_current_thread(reset_identity_for_sign_out(state_));
  EXPECT_EQ(state_->persisted.outgoing_context->device_id, "dev");
  EXPECT_NE(state_->persisted.device_id, first);

  // While analytics shuts down no context is kept, but the identity is still reset and saved.
  state_->persisted.outgoing_context.reset();
  state_->persisted.account_id = "acct";
  run_current_thread(end_analytics_session(state_, std::nullopt));
  run_current_thread(reset_identity_for_sign_out(state_));
  EXPECT_FALSE(state_->persisted.outgoing_context);
  EXPECT_FALSE(state_->persisted.account_id);
  EXPECT_EQ(load_analytics_state(state_->path).device_id, state_->persisted.device_id);
}

TEST_F(ConsentChangeTest, WithoutAnOutboxOfItsOwnASwitchPublishesToTheProcessDatabaseOrFailsWithIt) {
  state_->outbox_database.reset();
  state_->shared_database = db::app_database_source(*database_);
  queue(0);
  ASSERT_TRUE(set_enabled(false));
  EXPECT_EQ(published().consent_epoch, 1u);
  EXPECT_FALSE(published().analytics_enabled);
  EXPECT_EQ(queued(), 0) << "the switch-off empties the outbox";
  ASSERT_TRUE(set_enabled(true));
  EXPECT_TRUE(published().analytics_enabled);
  EXPECT_EQ(announced_, 1);

  // No database to be had: a switch-off holds and says why, a switch-on is rolled back and says why.
  state_->shared_database = {};
  Status off = set_enabled(false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().what(), "the app database is not open");
  EXPECT_FALSE(state_->persisted.analytics_enabled);
  EXPECT_EQ(state_->persisted.consent_epoch, 2u);
  Status on = set_enabled(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().what(), "the app database is not open");
  EXPECT_FALSE(state_->persisted.analytics_enabled);
  EXPECT_EQ(state_->persisted.consent_epoch, 3u);
  EXPECT_FALSE(state_->enabled->load());
  EXPECT_EQ(announced_, 1);
}

// Without an outbox of its own nothing else keeps the published context current: the drain publishes the
// state's in the caller's database before it delivers. A pending sign-out, the shutdown or a refused
// publication deliver nothing and leave the rows queued.
TEST_F(ConsentChangeTest, WithoutAnOutboxOfItsOwnTheDrainPublishesInTheCallersDatabaseFirst) {
  struct Case {
    const char* name;
    bool signing_out;
    bool shut_down;
    std::uint64_t other_writer_epoch;  // 0: none
    bool delivered;
  };
  // The later period last: nothing may publish an earlier one after it.
  const Case cases[] = {
      {"the context is published, then the rows delivered", false, false, 0, true},
      {"a sign-out is pending", true, false, 0, false},
      {"analytics shuts down", false, true, 0, false},
      {"another writer published a later period", false, false, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<AnalyticsState>();
    state->path = state_->path;
    state->persisted.device_id = "dev";
    state->persisted.account_id = "acct";
    state->persisted.consent_epoch = 2;
    if (c.signing_out) state->persisted.outgoing_context = CaptureContext{"leaving", "acct", true, true, 2, "production"};
    if (c.shut_down) run_current_thread(end_analytics_session(state, std::nullopt));
    state->client = *AnalyticsClient::create({});
    ASSERT_TRUE(run_current_thread(
        db::replace_analytics_context(*database_, {"old-dev", "acct", true, true, 2, "production"})));
    if (c.other_writer_epoch != 0) {
      ASSERT_TRUE(run_current_thread(db::replace_analytics_context(
          *database_, {"other", std::nullopt, false, true, c.other_writer_epoch, std::nullopt})));
    }
    ASSERT_TRUE(database_->connection().call_blocking(
        [](database::Connection& conn) { return conn.exec("DELETE FROM analytics_outbox"); }));
    queue(2);
    queue(2);

    run_current_thread(drain_analytics_outbox(state, *database_));
    if (c.delivered) {
      EXPECT_EQ(published().device_id, "dev");
      EXPECT_EQ(queued(), 0);
      EXPECT_EQ(state->client->queued().size(), 2u);
    } else {
      EXPECT_EQ(published().device_id, c.other_writer_epoch != 0 ? "other" : "old-dev");
      EXPECT_EQ(queued(), 2);
      EXPECT_TRUE(state->client->queued().empty());
    }
  }
}

// With an outbox of its own the consent changes keep the published context current, so the drain leaves
// it alone, and a pending sign-out does not hold the rows back.
TEST_F(ConsentChangeTest, WithAnOutboxOfItsOwnTheDrainDeliversUnderThePublishedContext) {
  state_->persisted.outgoing_context = CaptureContext{"leaving", "acct", true, true, 0, "production"};
  state_->client = *AnalyticsClient::create({});
  queue(0);
  run_current_thread(drain_analytics_outbox(state_, *database_));
  EXPECT_EQ(published().device_id, "dev");
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(state_->client->queued().size(), 1u);
}

// Without the bound, the flush would wait for the held batch's hour-long request, and the flag query for
// its own, while the consent lock is held.
TEST_F(ConsentChangeTest, AHungIngestionHostHoldsTheConsentLockNoLongerThanTheConsentWait) {
  ASSERT_NO_FATAL_FAILURE(start_client({.request_timeout = 1h, .flush_interval = 1h, .shutdown_delivery = 1h,
                                        .consent_wait = 50ms}));
  posthog_.hold();
  posthog_.hold_flags();
  ASSERT_TRUE(state_->client->capture({.name = "tool_called", .distinct_id = "dev", .uuid = "u"}));
  run_current_thread(state_->client->flush());
  ASSERT_TRUE(posthog_.wait_for_batch_requests(1)) << "the batch is in flight";

  ASSERT_TRUE(set_enabled(false));
  ASSERT_TRUE(set_enabled(true));
  auto begun = run_current_thread(begin_onboarding_run(state_));
  ASSERT_TRUE(begun) << begun.error().what();
  EXPECT_TRUE(begun->variants.empty());
  EXPECT_FALSE(state_->persisted.onboarding->flags_evaluated) << "an unanswered query is asked again next time";
  posthog_.release();
  posthog_.release_flags();
  run_current_thread(state_->client->shutdown());
}

// A switch-off whose flush the hung host cuts short must not leave the closed period's events queued for
// the gate that the next switch-on opens.
TEST_F(ConsentChangeTest, EventsQueuedBeforeASwitchOffAreNeverSentAfterTheNextSwitchOn) {
  ASSERT_NO_FATAL_FAILURE(start_client({.request_timeout = 1h, .flush_interval = 1h, .shutdown_delivery = 1h,
                                        .consent_wait = 50ms}));
  posthog_.hold();
  ASSERT_TRUE(state_->client->capture({.name = "in_flight", .distinct_id = "dev", .uuid = "a"}));
  run_current_thread(state_->client->flush());
  ASSERT_TRUE(posthog_.wait_for_batch_requests(1)) << "the batch is in flight";
  ASSERT_TRUE(state_->client->capture({.name = "before_switch_off", .distinct_id = "dev", .uuid = "b"}));

  ASSERT_TRUE(set_enabled(false));
  ASSERT_TRUE(set_enabled(true));
  ASSERT_TRUE(state_->client->capture({.name = "after_switch_on", .distinct_id = "dev", .uuid = "c"}));
  posthog_.release();
  ASSERT_TRUE(posthog_.wait_for([](const std::vector<json>& events) {
    return std::ranges::any_of(events, [](const json& e) { return e["event"] == "after_switch_on"; });
  }));
  EXPECT_EQ(posthog_.event_names(), (std::vector<std::string>{"in_flight", "$identify", "after_switch_on"}));
  run_current_thread(state_->client->shutdown());
}

}  // namespace
}  // namespace tavrin::analytics
