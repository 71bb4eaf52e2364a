// The analytics client's record file, the drain of the app database's outbox into the capture path, and
// the route of a helper process's storage events into that outbox.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/ui_locale.hpp"
#include "analytics/analytics.hpp"
#include "analytics/consent.hpp"
#include "analytics/hand_over.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/runtime.hpp"
#include "database/app/analytics_outbox.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/encrypted/outcome_events.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::analytics {
namespace {

namespace fs = std::filesystem;
namespace db = database::app;
using nlohmann::json;

// A client without a delivery worker: what it is given stays in its queue for the test to read.
std::shared_ptr<AnalyticsClient> keeping_client() { return *AnalyticsClient::create({}); }

class AnalyticsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    (void)random_bytes(1);
    auto ready = database::engine::initialize_engine();
    ASSERT_TRUE(ready) << ready.error().what();
  }
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new AnalyticsEnvironment);

class AnalyticsTest : public ::testing::Test {
 protected:
  AnalyticsTest() = default;

  fs::path state_file() const { return temp_.path() / "data" / "com.tavrin.desktop" / "analytics.json"; }
  void write_state(const std::string& text) {
    fs::create_directories(state_file().parent_path());
    std::ofstream(state_file(), std::ios::binary) << text;
  }
  std::string read_state() { return read_file(state_file()).value_or("missing"); }

  test::TempDir temp_{"tavrin-analytics"};
  test::ScopedEnv data_{"XDG_DATA_HOME", (temp_.path() / "data").string()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (temp_.path() / "config").string()};
};

TEST_F(AnalyticsTest, StateFileRoundTripsAndKeepsWhatThisBuildDoesNotUse) {
  EXPECT_EQ(analytics_state_path(), state_file());
  PersistedAnalytics fresh = load_analytics_state(state_file());
  EXPECT_TRUE(is_uuid_v4(fresh.device_id));
  EXPECT_TRUE(fresh.analytics_enabled);
  EXPECT_EQ(fresh.consent_epoch, 0u);
  EXPECT_NE(load_analytics_state(state_file()).device_id, fresh.device_id) << "a missing file gives a new identity";

  write_state(R"({"schema_version":1,"device_id":"dev","account_id":"acct","analytics_enabled":true,"consent_epoch":3,
    "first_open_sent":true,"last_launched_version":"1.2.3","future_key":1,
    "onboarding":{"run_id":"run","started_at_ms":7,"is_resumed_run":true,"variants":{"onboarding-flow":"b"},
                  "screens_seen":["welcome"],"persona":"dev"},
    "session":{"started_at_ms":1,"last_heartbeat_ms":2,"environment":"production"}})");
  PersistedAnalytics record = load_analytics_state(state_file());
  EXPECT_EQ(record.device_id, "dev");
  EXPECT_EQ(record.account_id, "acct");
  EXPECT_EQ(record.consent_epoch, 3u);
  ASSERT_TRUE(record.onboarding);
  EXPECT_EQ(record.onboarding->variants.at("onboarding-flow"), "b");
  ASSERT_TRUE(save_analytics_state(state_file(), record));
  // Pretty, in the record's key order, unknown keys dropped and the others written back as read.
  const json saved = json::parse(read_state());
  EXPECT_EQ(saved.at("first_open_sent"), true);
  EXPECT_EQ(saved.at("last_launched_version"), "1.2.3");
  EXPECT_EQ(saved.at("session").at("last_heartbeat_ms"), 2);
  EXPECT_EQ(saved.at("onboarding").at("screens_seen"), json::array({"welcome"}));
  EXPECT_FALSE(saved.contains("future_key"));
  EXPECT_TRUE(read_state().starts_with("{\n  \"schema_version\": 1,\n  \"device_id\": \"dev\",\n  \"account_id\": \"acct\",\n"))
      << read_state();
  EXPECT_EQ(fs::status(state_file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  struct Case {
    std::string name, text;
    std::string device;
    bool enabled;
    std::uint64_t epoch;
    bool has_run;
  };
  for (const Case& c : std::vector<Case>{
           {"switched off before epochs existed", R"({"device_id":"d","analytics_enabled":false})", "d", false, 1, false},
           {"another layout drops the run",
            R"({"schema_version":2,"device_id":"d","onboarding":{"run_id":"r","started_at_ms":1}})", "d", true, 0, false},
           {"a wrong type keeps the identity and consent",
            R"({"device_id":"d","analytics_enabled":false,"consent_epoch":4,"account_id":5})", "d", false, 4, false},
           {"a setup attempt without one of its keys fails the whole record",
            R"({"device_id":"d","consent_epoch":2,"onboarding":{"run_id":"r","started_at_ms":1,
                "setup_attempt":{"attempt_number":1,"started_at_ms":1}}})", "d", true, 2, false},
           {"null for a run's flag fails the whole record",
            R"({"device_id":"d","consent_epoch":2,"onboarding":{"run_id":"r","started_at_ms":1,"is_resumed_run":null}})",
            "d", true, 2, false},
           {"null for a setup attempt's key fails the whole record",
            R"({"device_id":"d","consent_epoch":2,"onboarding":{"run_id":"r","started_at_ms":1,
                "setup_attempt":{"attempt_number":1,"started_at_ms":1,"finished":null}}})", "d", true, 2, false},
           {"a repeated key fails the record; the plain reading keeps no raised epoch",
            R"({"device_id":"d","analytics_enabled":false,"analytics_enabled":false})", "d", false, 0, false},
           {"of a repeated key the plain reading keeps the last value",
            R"({"device_id":"d","analytics_enabled":true,"analytics_enabled":false})", "d", false, 0, false},
           {"a negative epoch is dropped by the plain reading", R"({"device_id":"d","consent_epoch":-1})", "d", true,
            0, false},
           {"a fractional epoch is no epoch", R"({"device_id":"d","consent_epoch":2.5,"analytics_enabled":false})", "d",
            false, 0, false},
           {"a first-cloud marker that does not read is none, the rest loads",
            R"({"device_id":"d","consent_epoch":2,"personal_first_cloud":"x","onboarding":{"run_id":"r","started_at_ms":1}})",
            "d", true, 2, true},
       }) {
    write_state(c.text);
    PersistedAnalytics read = load_analytics_state(state_file());
    EXPECT_EQ(read.device_id, c.device) << c.name;
    EXPECT_EQ(read.analytics_enabled, c.enabled) << c.name;
    EXPECT_EQ(read.consent_epoch, c.epoch) << c.name;
    EXPECT_EQ(read.onboarding.has_value(), c.has_run) << c.name;
  }
  write_state("{not json");
  EXPECT_TRUE(is_uuid_v4(load_analytics_state(state_file()).device_id));
}

TEST_F(AnalyticsTest, CaptureContextFollowsTheOutgoingContextAndFullConsent) {
  AnalyticsState state;
  state.persisted.device_id = "dev";
  state.persisted.account_id = "acct";
  state.persisted.consent_epoch = 2;
  state.environment = "production";
  EXPECT_EQ(current_capture_context(state),
            (CaptureContext{"dev", "acct", true, true, 2, "production"}));
  state.full_consent = false;
  EXPECT_EQ(current_capture_context(state), (CaptureContext{"dev", std::nullopt, false, true, 2, "production"}));
  state.full_consent = true;
  state.persisted.analytics_enabled = false;
  state.persisted.outgoing_context = CaptureContext{"old", "old-acct", true, true, 1, "development"};
  EXPECT_EQ(current_capture_context(state), (CaptureContext{"old", "old-acct", true, false, 2, "development"}));
  // An outgoing context taken without full consent carries no account, whatever it holds.
  state.persisted.outgoing_context = CaptureContext{"old", "old-acct", false, true, 1, "development"};
  EXPECT_EQ(current_capture_context(state), (CaptureContext{"old", std::nullopt, false, false, 2, "development"}));
}

TEST_F(AnalyticsTest, PersonalEventsNeedTheConsentTheyWereTakenUnder) {
  struct Case {
    bool enabled;
    bool full_consent;
    std::uint64_t current_epoch;
    std::uint64_t snapshot_epoch;
    bool kept;
  };
  const Case cases[] = {
      {true, true, 4, 4, true},  {true, true, 5, 4, false}, {true, true, 0, 0, false},
      {false, true, 4, 4, false}, {true, false, 4, 4, false},
  };
  for (const Case& c : cases) {
    AnalyticsState state;
    state.client = keeping_client();
    state.persisted.analytics_enabled = c.enabled;
    state.full_consent = c.full_consent;
    state.persisted.consent_epoch = c.current_epoch;
    capture_personal_event(state, c.snapshot_epoch, "personal_v2_key_store_failure",
                           {{"operation", "sign"}, {"failure_type", "locked"}});
    EXPECT_EQ(state.client->queued().size(), c.kept ? 1u : 0u) << c.enabled << c.full_consent << c.current_epoch;
  }
  // The general entry still refuses them.
  AnalyticsState state;
  state.persisted.consent_epoch = 1;
  EXPECT_FALSE(capture_analytics_event(state, "personal_v2_key_store_failure", json::object()));
}

TEST_F(AnalyticsTest, TheFirstCloudSuccessIsClaimedOnceAndOnlyBySessionTheSignInMarked) {
  std::array<std::uint8_t, 16> session{};
  session.fill(7);
  std::array<std::uint8_t, 16> other_session{};
  other_session.fill(8);
  AnalyticsState state;
  state.client = keeping_client();
  state.path = state_file();
  state.persisted.consent_epoch = 3;
  auto mark = [&](std::uint64_t epoch) {
    state.persisted.other["personal_first_cloud"] = {
        {"digest", sha256_hex(ByteView(session))},
        {"attempt", {{"id", "5f0c6a0e-2b1d-4a53-9a8e-0d1c2b3a4f5e"}, {"epoch", epoch}, {"provider", "google"},
                     {"cohort", "returning"}}}};
  };
  mark(3);
  capture_first_cloud_success(state, other_session, "chat");
  EXPECT_TRUE(state.client->queued().empty());
  EXPECT_TRUE(state.persisted.other.contains("personal_first_cloud"));

  capture_first_cloud_success(state, session, "responses");
  ASSERT_EQ(state.client->queued().size(), 1u);
  EXPECT_EQ(state.client->queued()[0].name, "personal_v2_first_cloud_success");
  EXPECT_EQ(state.client->queued()[0].properties["sign_in_id"], "5f0c6a0e-2b1d-4a53-9a8e-0d1c2b3a4f5e");
  EXPECT_EQ(state.client->queued()[0].properties["cohort"], "returning");
  EXPECT_EQ(state.client->queued()[0].properties["provider"], "google");
  EXPECT_EQ(state.client->queued()[0].properties["operation"], "responses");
  EXPECT_FALSE(state.persisted.other.contains("personal_first_cloud"));
  EXPECT_EQ(read_state().find("personal_first_cloud"), std::string::npos) << "the taken marker is saved";
  capture_first_cloud_success(state, session, "chat");
  EXPECT_EQ(state.client->queued().size(), 1u);

  // Consent given again since the sign-in: the marker is used up, but no event goes out.
  mark(2);
  capture_first_cloud_success(state, session, "chat");
  EXPECT_EQ(state.client->queued().size(), 1u);
  EXPECT_FALSE(state.persisted.other.contains("personal_first_cloud"));
}

// Events raised before the client runs wait for it in the application's sink, the first 64 of them, and go
// out in order once the state is attached; after that each goes out at once.
TEST_F(AnalyticsTest, EventsBeforeTheClientRunsAreKeptUpTo64AndSentInOrderOnceAttached) {
  AnalyticsHandOver sink;
  for (int n = 0; n < 70; ++n) sink.capture("workflow_recording_started", json{{"attempt_number", n}});
  auto state = std::make_shared<AnalyticsState>();
  state->client = keeping_client();
  sink.attach(state);
  ASSERT_EQ(state->client->queued().size(), 64u);
  for (int n = 0; n < 64; ++n) {
    EXPECT_EQ(state->client->queued()[static_cast<std::size_t>(n)].properties.at("attempt_number"), n);
  }
  sink.capture("workflow_recording_started", json{{"attempt_number", 70}});
  // Refused by the allowlist: dropped, and the sink goes on.
  sink.capture("tool_called", json::object());
  ASSERT_EQ(state->client->queued().size(), 65u);
  EXPECT_EQ(state->client->queued()[64].properties.at("attempt_number"), 70);
}

// The sink answers an operation's starting identity only once the state is attached, and an event raised
// under that identity leaves only while it still holds.
TEST_F(AnalyticsTest, TheSinkStampsAnOperationsEventWithTheIdentityItBeganUnder) {
  AnalyticsHandOver sink;
  const json expired{{"operation_id", "7d0c1c7e-4a8e-4f5b-9a55-2b1d0e6f3c21"}, {"actor", "system"}, {"reason", "age"}, {"count", 2}};
  EXPECT_FALSE(sink.capture_context());
  auto state = std::make_shared<AnalyticsState>();
  state->client = keeping_client();
  state->persisted.device_id = "device-1";
  state->persisted.consent_epoch = 1;
  sink.capture_under("radar_items_expired", expired,
                     CaptureContext{"device-1", std::nullopt, true, true, 1, std::nullopt});
  sink.attach(state);
  EXPECT_TRUE(state->client->queued().empty()) << "an operation's event is never kept for later";

  const std::optional<CaptureContext> started = sink.capture_context();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->device_id, "device-1");
  sink.capture_under("radar_items_expired", expired, *started);
  state->persisted.device_id = "device-2";  // another identity since the operation began
  sink.capture_under("radar_items_expired", expired, *started);
  ASSERT_EQ(state->client->queued().size(), 1u);
  EXPECT_EQ(state->client->queued()[0].name, "radar_items_expired");
  EXPECT_EQ(state->client->queued()[0].distinct_id, "device-1");

  // A refused event says so in one bare line on standard error and is not recorded.
  state->persisted.device_id = "device-1";
  json robot = expired;
  robot["actor"] = "robot";
  testing::internal::CaptureStderr();
  sink.capture_under("radar_items_expired", robot, *started);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[analytics] Radar event rejected: invalid Radar analytics property: actor\n");
  EXPECT_EQ(state->client->queued().size(), 1u);
}

// One app database for the process, as the desktop program has, in the profile's data folder: its key file
// is sealed, and sealed files are written only inside the app data folder.
class OutboxTest : public AnalyticsTest {
 protected:
  void SetUp() override {
    (void)platform::set_account_context("analytics-test");
    auto path = db::app_database_path();
    ASSERT_TRUE(path) << path.error().what();
    auto opened = run_current_thread(db::open_app_database_connection(*path));
    ASSERT_TRUE(opened) << opened.error().what();
    database_.emplace(std::move(*opened));
  }
  std::int64_t queued() {
    auto count = database_->connection().call_blocking(
        [](database::Connection& c) { return c.query_int64("SELECT count(*) FROM analytics_outbox"); });
    return count.value_or(-1);
  }
  // A state with a session under way, saved to the test's state file, whose end the tests drive.
  std::shared_ptr<AnalyticsState> state_in_session() {
    auto state = std::make_shared<AnalyticsState>();
    state->client = keeping_client();
    state->path = state_file();
    state->persisted.device_id = "dev";
    state->persisted.consent_epoch = 4;
    state->persisted.session = SessionMarker{1, 2, "production"};
    return state;
  }

  std::optional<db::AppDatabase> database_;
};

TEST_F(OutboxTest, TheDrainCapturesQueuedEventsOnceUnderThePublishedContext) {
  auto state = std::make_shared<AnalyticsState>();
  state->client = keeping_client();
  state->persisted.device_id = "dev";
  state->persisted.consent_epoch = 4;
  state->outbox_database = *database_;
  ASSERT_TRUE(run_current_thread(sync_analytics_context(*state)));
  auto published = run_current_thread(db::load_analytics_context(*database_));
  ASSERT_TRUE(published && *published);

  CaptureContext helper = **published;
  helper.device_id = "helper-device";
  for (const char* name : {"labs_toggled", "personal_v2_sign_in", "scheduled_task_toggled"}) {
    ASSERT_TRUE(run_current_thread(db::queue_analytics_event(*database_, {name, helper, json{{"enabled", true}}, 5}, "en")));
  }
  run_current_thread(drain_analytics_outbox(state, *database_));
  EXPECT_EQ(queued(), 0);
  ASSERT_EQ(state->client->queued().size(), 2u) << "the allowlist refuses a personal_v2_ event without its metrics";
  EXPECT_EQ(state->client->queued()[0].name, "labs_toggled");
  EXPECT_EQ(state->client->queued()[0].properties.at("ui_session_id"), db::ui_session_id());
  EXPECT_EQ(state->client->queued()[1].name, "scheduled_task_toggled");
  run_current_thread(drain_analytics_outbox(state, *database_));
  EXPECT_EQ(state->client->queued().size(), 2u);

  // Switched off: the queue is still taken, and nothing more is captured.
  ASSERT_TRUE(run_current_thread(db::queue_analytics_event(*database_, {"labs_viewed", helper, json::object(), 6}, "en")));
  state->persisted.analytics_enabled = false;
  run_current_thread(drain_analytics_outbox(state, *database_));
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(state->client->queued().size(), 2u);
}

// At exit the queue is delivered first, in order and without what an older consent queued; an open
// onboarding run is reported unless the exit is a restart; then the clean end; and only once.
TEST_F(OutboxTest, TheSessionEndDeliversTheQueueThenEndsCleanlyOnce) {
  struct Case {
    std::optional<int> exit_code;
    bool abandoned;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{2147483647, false}}) {
    auto state = state_in_session();
    state->persisted.onboarding = OnboardingRun{.run_id = "run", .started_at_ms = 1};
    state->outbox_database = *database_;
    CaptureContext current;
    {
      std::lock_guard lock(state->mutex);
      current = current_capture_context(*state);
    }
    ASSERT_TRUE(run_current_thread(db::replace_analytics_context(*database_, current)));
    CaptureContext older = current;
    older.consent_epoch = 3;
    ASSERT_TRUE(run_current_thread(
        db::queue_analytics_event(*database_, {"workflow_recording_started", current, {{"attempt_number", 1}}, 5}, "en")));
    // Written straight in: the queueing itself refuses a stale context.
    auto stale = database_->connection().call_blocking([&](database::Connection& conn) {
      return conn.exec("INSERT INTO analytics_outbox (event, properties, created_at, context) VALUES "
                          "('workflow_recording_started', '{\"attempt_number\":2}', 6, '" + db::capture_context_json(older) + "')");
    });
    ASSERT_TRUE(stale) << stale.error().what();
    ASSERT_TRUE(run_current_thread(
        db::queue_analytics_event(*database_, {"workflow_recording_started", current, {{"attempt_number", 3}}, 7}, "en")));

    run_current_thread(end_analytics_session(state, c.exit_code));
    std::vector<std::string> names;
    for (const auto& event : state->client->queued()) names.push_back(event.name);
    std::vector<std::string> expected{"workflow_recording_started", "workflow_recording_started"};
    if (c.abandoned) expected.push_back("onboarding_abandoned");
    expected.push_back("app_session_ended");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(state->client->queued()[1].properties.at("attempt_number"), 3);
    EXPECT_EQ(state->client->queued().back().properties.at("end_reason"), "clean");
    EXPECT_EQ(queued(), 0);
    EXPECT_TRUE(json::parse(read_state()).at("session").is_null());

    run_current_thread(end_analytics_session(state, c.exit_code));
    EXPECT_EQ(state->client->queued().size(), expected.size()) << "the session ends once";
  }
}

// Without an outbox of its own since the start-up, the session end still delivers what the helpers queued
// in the process's database; without any database it ends all the same.
TEST_F(OutboxTest, WithoutAnOutboxOfItsOwnTheSessionEndDrainsTheProcessDatabase) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "the process's database" : "no database");
    auto state = state_in_session();
    if (shared) state->shared_database = db::app_database_source(*database_);
    CaptureContext current;
    {
      std::lock_guard lock(state->mutex);
      current = current_capture_context(*state);
    }
    ASSERT_TRUE(run_current_thread(db::replace_analytics_context(*database_, current)));
    ASSERT_TRUE(run_current_thread(
        db::queue_analytics_event(*database_, {"workflow_recording_started", current, {{"attempt_number", 1}}, 5}, "en")));

    run_current_thread(end_analytics_session(state, std::nullopt));
    std::vector<std::string> names;
    for (const auto& event : state->client->queued()) names.push_back(event.name);
    if (shared) {
      EXPECT_EQ(names, (std::vector<std::string>{"workflow_recording_started", "app_session_ended"}));
      EXPECT_EQ(queued(), 0);
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"app_session_ended"}));
      EXPECT_EQ(queued(), 1) << "the row waits for the next process";
    }
    EXPECT_TRUE(json::parse(read_state()).at("session").is_null());
  }
}

// A finished automation run begun under full consent that still holds reports its personal outcome
// first; without that snapshot a sign-in failure is not told apart.
TEST_F(OutboxTest, ARunCompletedUnderTheSameFullConsentAlsoReportsItsPersonalOutcome) {
  struct Case {
    std::uint64_t run_epoch;
    bool full_consent;
    std::vector<std::string> names;
    std::string failure_type;
  };
  const Case cases[] = {
      {4, true, {"personal_v2_unattended_result", "scheduled_run_completed"}, "personal_sign_in_required"},
      {4, false, {"scheduled_run_completed"}, "unknown"},
  };
  for (const Case& c : cases) {
    AnalyticsState state;
    state.client = keeping_client();
    state.persisted.device_id = "dev";
    state.persisted.consent_epoch = 4;
    CaptureContext run{"dev", std::nullopt, c.full_consent, true, c.run_epoch, "production"};
    ASSERT_TRUE(capture_background_event(
        state, {"scheduled_run_completed", run, {{"failure_type", "personal_sign_in_required"}}, 5}));
    const auto sent = state.client->queued();
    std::vector<std::string> names;
    for (const auto& event : sent) names.push_back(event.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(sent.back().properties.at("failure_type"), c.failure_type);
    if (sent.size() == 2) {
      EXPECT_EQ(sent[0].properties.at("outcome"), "sign_in_required");
    }
  }
}

Task<Result<db::AppDatabase>> opened(db::AppDatabase database) { co_return database; }

TEST_F(OutboxTest, AHelperProcessQueuesItsStorageEventsUnderThePublishedContext) {
  const CaptureContext published{"desktop-device", std::nullopt, false, true, 3, "production"};
  ASSERT_TRUE(run_current_thread(db::replace_analytics_context(*database_, published)));
  // The language the user chose in the desktop process, which the helper finds only in its file.
  accounts::UiLocale chosen;
  chosen.load();
  ASSERT_TRUE(chosen.save("de"));

  Runtime runtime;
  runtime.start(1);
  // The helper's start-up hands in the open of its database.
  auto open = [database = *database_] { return opened(database); };
  database::encrypted::StorageOutcomes outcomes;
  install_storage_encryption_events(
      outcomes, std::make_shared<AnalyticsHandOver>(HelperOutbox{.database = open, .executor = runtime.executor()}));
  database::encrypted::report_storage_encryption_result(outcomes, "logs", "migrated", std::chrono::milliseconds(0),
                                                        std::nullopt);
  database::encrypted::report_storage_encryption_result(outcomes, "vault", "opened", std::chrono::milliseconds(0),
                                                        "busy");
  for (int i = 0; i < 2000 && queued() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto taken = run_current_thread(db::take_queued_analytics_events(*database_));
  runtime.stop();
  // The installed sink would keep the test's database (and its thread) open past the test.
  install_storage_encryption_events(outcomes, nullptr);
  ASSERT_TRUE(taken) << taken.error().what();
  ASSERT_EQ(taken->size(), 2u);
  EXPECT_EQ((*taken)[0].event, "storage_encryption_result");
  EXPECT_EQ((*taken)[0].context, published);
  EXPECT_EQ((*taken)[0].properties.at("store"), "logs");
  EXPECT_EQ((*taken)[1].properties.at("failure_type"), "busy");
  EXPECT_EQ((*taken)[1].properties.at("effective_locale"), "de");
}

}  // namespace
}  // namespace tavrin::analytics
