// The analytics session against the loopback ingestion fake: start-up's first-open and session events,
// the session left open by a killed process reported at the next start, the clean end at exit; the
// host check's refusal; the launch classification; the state file's session keys and its writing.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "database/app/analytics_outbox.hpp"
#include "database/app/db.hpp"
#include "fakes/fake_posthog.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/app.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::analytics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

Task<Result<bool>> sign_in_lookup(bool stored) { co_return stored; }

class AnalyticsSessionTest : public ::testing::Test {
 protected:
  AnalyticsSessionTest() {
    runtime_.start(2);
    platform::framework::AppBuilder builder(platform::framework::AppConfig{});
    builder.bridge(false).executor(runtime_.executor());
    auto built = std::move(builder).build();
    EXPECT_TRUE(built) << built.error().what();
    app_.emplace(std::move(*built));
  }
  ~AnalyticsSessionTest() override { runtime_.stop(); }

  fs::path state_file() const { return temp_.path() / "data" / "com.tavrin.desktop" / "analytics.json"; }
  json saved() { return json::parse(read_file(state_file()).value_or("null")); }
  void write_state(const json& value) {
    fs::create_directories(state_file().parent_path());
    std::ofstream(state_file(), std::ios::binary) << value.dump();
  }

  // A start-up of this process's analytics; waits the test does not look at are an hour long.
  std::shared_ptr<AnalyticsState> start(std::string host = "", bool sign_in_stored = false,
                                        database::app::AppDatabaseSource app_database = {}) {
    AnalyticsServices services{
        .endpoint = {.project_key = test::FakePosthog::kProjectKey, .host = host.empty() ? posthog_.host() : host},
        .timings = {.request_timeout = 1h, .flush_interval = 1h, .shutdown_delivery = 1h},
        .extra_ca_pem = posthog_.certificate_pem(),
        .executor = runtime_.executor(),
        .personal_sign_in_stored = [sign_in_stored] { return sign_in_lookup(sign_in_stored); },
        .account_id = account_,
        .app_database = std::move(app_database)};
    return run_current_thread(start_analytics(app_->handle(), std::move(services)));
  }
  // Delivers what start-up queued, as a process killed right after would have.
  void deliver(AnalyticsState& state) {
    ASSERT_TRUE(state.client);
    run_current_thread(state.client->shutdown());
  }
  // The events delivered so far, the account identification left out (an earlier test of this process
  // may have set an account).
  std::vector<json> delivered() {
    std::vector<json> events;
    for (auto& event : posthog_.events()) {
      if (event["event"] != "$identify") events.push_back(std::move(event));
    }
    return events;
  }
  std::vector<std::string> names(const std::vector<json>& events) {
    std::vector<std::string> found;
    for (const auto& event : events) found.push_back(event["event"]);
    return found;
  }

  test::TempDir temp_{"tavrin-analytics-session"};
  test::ScopedEnv data_{"XDG_DATA_HOME", (temp_.path() / "data").string()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (temp_.path() / "config").string()};
  test::FakePosthog posthog_;
  std::function<Result<std::string>()> account_;  // none: the process's account context
  Runtime runtime_;
  std::optional<platform::framework::Application> app_;
};

TEST_F(AnalyticsSessionTest, FirstStartSendsFirstOpenThenTheSessionAndANextStartReportsTheOneLeftOpen) {
  auto first = start();
  const json file = saved();
  EXPECT_EQ(file["first_open_sent"], true);
  ASSERT_TRUE(file["session"].is_object()) << file.dump();
  EXPECT_EQ(file["session"]["started_at_ms"], file["session"]["last_heartbeat_ms"]);
  EXPECT_EQ(file["session"]["environment"], "production");
  deliver(*first);
  auto events = delivered();
  ASSERT_EQ(names(events), (std::vector<std::string>{"first_open", "app_session_started"}));
  const json& started = events[1];
  EXPECT_EQ(started["distinct_id"], file.value("account_id", json()).is_string() ? file["account_id"] : file["device_id"]);
  EXPECT_EQ(started["properties"]["app_id"], "tavrin_desktop");
  EXPECT_EQ(started["properties"]["environment"], "production");
  EXPECT_EQ(started["properties"]["app_version"], kAppVersion);
  EXPECT_EQ(started["properties"]["distribution_channel"], "direct");
  EXPECT_TRUE(std::regex_match(started["properties"]["os_version"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")))
      << started["properties"]["os_version"];

  // The process was killed: its marker stays. The next start reports it with the heartbeat's duration,
  // under the environment it ran in, and sends first_open no more.
  json killed = saved();
  killed["session"] = {{"started_at_ms", 1000}, {"last_heartbeat_ms", 61000}, {"environment", "development"}};
  write_state(killed);
  auto second = start();
  deliver(*second);
  events = delivered();
  ASSERT_EQ(names(events), (std::vector<std::string>{"first_open", "app_session_started", "app_session_ended",
                                                     "app_session_started"}));
  EXPECT_EQ(events[2]["properties"]["end_reason"], "abnormal");
  EXPECT_EQ(events[2]["properties"]["duration_ms"], 60000);
  EXPECT_EQ(events[2]["properties"]["environment"], "development");

  // A clean exit: the session ends "clean" and the file keeps no marker.
  auto third = start();
  run_current_thread(end_analytics_session(third, std::nullopt));
  events = delivered();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back()["event"], "app_session_ended");
  EXPECT_EQ(events.back()["properties"]["end_reason"], "clean");
  EXPECT_TRUE(saved()["session"].is_null());
  EXPECT_FALSE(saved().contains("outgoing_context"));
  const std::size_t count = posthog_.events().size();
  run_current_thread(end_analytics_session(third, std::nullopt));
  EXPECT_EQ(posthog_.events().size(), count) << "the session ends once";

  auto fourth = start();
  deliver(*fourth);
  const auto abnormal = [&] {
    const std::vector<json> all = delivered();
    return std::count_if(all.begin(), all.end(), [](const json& e) {
      return e["properties"].value("end_reason", "") == "abnormal";
    });
  };
  EXPECT_EQ(names(delivered()).back(), "app_session_started");
  EXPECT_EQ(abnormal(), 2) << "a clean end leaves nothing to report";
}

TEST_F(AnalyticsSessionTest, ASessionLeftOpenIsReportedOnlyWhileAnalyticsIsOn) {
  struct Case {
    bool enabled;
    std::uint64_t started, beat;
    std::optional<std::uint64_t> duration;  // none: not reported
  };
  const Case cases[] = {{true, 5000, 1000, 0}, {false, 1000, 61000, std::nullopt}};
  for (const Case& c : cases) {
    write_state({{"device_id", "dev"},
                 {"first_open_sent", true},
                 {"analytics_enabled", c.enabled},
                 {"consent_epoch", 2},
                 {"session", {{"started_at_ms", c.started}, {"last_heartbeat_ms", c.beat}, {"environment", nullptr}}}});
    const std::size_t before = delivered().size();
    auto state = start();
    deliver(*state);
    const std::vector<json> all = delivered();
    std::vector<json> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (!c.duration) {
      EXPECT_TRUE(events.empty()) << "switched off: nothing leaves";
    } else {
      ASSERT_EQ(names(events), (std::vector<std::string>{"app_session_ended", "app_session_started"}));
      EXPECT_EQ(events[0]["properties"]["duration_ms"], *c.duration);
      EXPECT_TRUE(events[0]["properties"]["environment"].is_null()) << "the marker named no environment";
    }
    EXPECT_EQ(saved()["session"]["environment"], "production") << "the marker is replaced";
  }
}

TEST_F(AnalyticsSessionTest, AnAccountContextThatFailedKeepsTheBindingAndNobodySignedInRenewsTheIdentity) {
  struct Case {
    std::string failure;
    bool kept;
  } cases[] = {{"Account has not been initialized", true},
               {"Encrypted profile cannot be unlocked", true},
               {"Sign in before accessing personal data", false}};
  for (const Case& c : cases) {
    write_state({{"device_id", "dev-1"}, {"account_id", "acct-a"}, {"first_open_sent", true}, {"consent_epoch", 2}});
    account_ = [failure = c.failure]() -> Result<std::string> { return fail(failure); };
    testing::internal::CaptureStderr();
    auto state = start();
    const std::string err = testing::internal::GetCapturedStderr();
    // Without an account there is no app database: no outbox, and the start-up says why.
    EXPECT_FALSE(state->outbox_database) << c.failure;
    EXPECT_NE(err.find("[analytics] outbox unavailable: " + c.failure), std::string::npos) << err;
    const json file = saved();
    if (c.kept) {
      EXPECT_EQ(file["device_id"], "dev-1") << c.failure;
      EXPECT_EQ(file["account_id"], "acct-a") << c.failure;
    } else {
      EXPECT_NE(file["device_id"], "dev-1") << c.failure;
      EXPECT_TRUE(file["account_id"].is_null()) << c.failure;
    }
  }
}

TEST_F(AnalyticsSessionTest, AnInstallationWithAStoredSignInNeverSendsFirstOpen) {
  auto state = start("", true);
  EXPECT_EQ(saved()["first_open_sent"], true);
  deliver(*state);
  EXPECT_EQ(names(delivered()), (std::vector<std::string>{"app_session_started"}));
}

TEST_F(AnalyticsSessionTest, AHostThatIsNotHttpsStartsNoClientButTheSessionIsStillKept) {
  testing::internal::CaptureStderr();
  auto state = start("http://127.0.0.1:1");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[analytics] disabled: PostHog host must be HTTPS without credentials, query or fragment"),
            std::string::npos)
      << err;
  EXPECT_FALSE(state->client);
  EXPECT_EQ(saved()["first_open_sent"], false) << "no client, no first_open";
  EXPECT_TRUE(saved()["session"].is_object());
  run_current_thread(end_analytics_session(state, std::nullopt));
  EXPECT_TRUE(saved()["session"].is_null());
  EXPECT_TRUE(posthog_.batch_requests().empty());
}

// A consent change another run published but did not get into the file (it ended before saving) is
// taken over at the next start-up when its period is newer; with the same period the file holds.
TEST_F(AnalyticsSessionTest, ANewerPublishedConsentPeriodWinsOverTheFileAndAnEqualOneDoesNot) {
  // The account the other suites of this process use: it is set once per process.
  (void)platform::set_account_context("analytics-test");
  auto path = database::app::app_database_path();
  ASSERT_TRUE(path) << path.error().what();
  auto opened = run_current_thread(database::app::open_app_database_connection(*path));
  ASSERT_TRUE(opened) << opened.error().what();
  const database::app::AppDatabase database = *opened;
  account_ = []() -> Result<std::string> { return std::string("acct"); };
  const CaptureContext switched_off{"dev", "acct", true, false, 5, "production"};
  ASSERT_TRUE(run_current_thread(database::app::replace_analytics_context(database, switched_off)));
  const json file_state = {{"device_id", "dev"},  {"account_id", "acct"},          {"first_open_sent", true},
                           {"analytics_enabled", true}, {"consent_epoch", 3}, {"last_launched_version", "0.0.1"}};
  write_state(file_state);
  auto newer = start("", false, database::app::app_database_source(Result<database::app::AppDatabase>(database)));
  EXPECT_TRUE(newer->outbox_database);
  EXPECT_FALSE(newer->enabled->load());
  json now = saved();
  EXPECT_EQ(now["analytics_enabled"], false);
  EXPECT_EQ(now["consent_epoch"], 5);
  EXPECT_TRUE(now.value("last_launched_version", json()).is_null()) << now.dump();
  deliver(*newer);

  json same = file_state;
  same["consent_epoch"] = 5;
  write_state(same);
  auto equal = start("", false, database::app::app_database_source(Result<database::app::AppDatabase>(database)));
  EXPECT_TRUE(equal->enabled->load());
  now = saved();
  EXPECT_EQ(now["analytics_enabled"], true);
  EXPECT_EQ(now["consent_epoch"], 5);
  EXPECT_EQ(now["last_launched_version"], equal->app_version);
  auto published = run_current_thread(database::app::load_analytics_context(database));
  ASSERT_TRUE(published && *published);
  EXPECT_TRUE((*published)->analytics_enabled) << "the start-up publishes what it runs with";
  deliver(*equal);
}

// Background work takes its consent snapshot before it begins and reports its personal-cloud result
// only under it: no snapshot while analytics is off, without full consent or at epoch 0 (so work begun
// before consent was given never reports), and nothing once the epoch moved on.
TEST_F(AnalyticsSessionTest, UnattendedWorkReportsOnlyUnderTheConsentItBeganWith) {
  const platform::framework::AppHandle app = app_->handle();
  EXPECT_FALSE(capture_context_from_app(app)) << "no analytics state registered yet";
  auto state = std::make_shared<AnalyticsState>();
  state->client = *AnalyticsClient::create({});
  state->path = temp_.path() / "unattended" / "analytics.json";
  state->persisted.consent_epoch = 4;
  app.manage(state);
  struct Case {
    bool enabled;
    bool full_consent;
    std::uint64_t epoch;
    std::optional<std::uint64_t> snapshot;
  };
  const Case cases[] = {{false, true, 4, std::nullopt}, {true, false, 4, std::nullopt}, {true, true, 0, std::nullopt},
                        {true, true, 4, 4}};
  for (const Case& c : cases) {
    state->persisted.analytics_enabled = c.enabled;
    state->full_consent = c.full_consent;
    state->persisted.consent_epoch = c.epoch;
    EXPECT_EQ(capture_context_from_app(app), c.snapshot) << c.enabled << c.full_consent << c.epoch;
  }
  report_unattended_result(app, 4, "timeline_recap", true);
  state->persisted.consent_epoch = 5;  // switched off and on again meanwhile
  report_unattended_result(app, 4, "channel", false);
  const std::vector<ClientEvent> queued = state->client->queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].name, "personal_v2_unattended_result");
  EXPECT_EQ(queued[0].properties["kind"], "timeline_recap");
  EXPECT_EQ(queued[0].properties["outcome"], "sign_in_required");
  EXPECT_EQ(queued[0].properties["ui_surface"], "background");
}

TEST(AnalyticsLaunch, TheLaunchIsClassifiedAgainstTheLastVersionThatReads) {
  struct Case {
    std::optional<std::string> previous;
    bool first_open_sent;
    std::string expected;
  };
  const Case cases[] = {
      {"1.2.0", false, "upgraded"},
      {"1.3.0", false, "same_version"},
      {"1.3.1", false, "downgraded"},
      {"1.3.0-beta.2", false, "upgraded"},
      {"1.3.0-rc.1", false, "upgraded"},
      {"1.3.0+build.7", false, "downgraded"},
      {"1.2.18446744073709551615", false, "upgraded"},
      {"1.2", true, "first_observed_existing"},
      {"1.2.0-beta!", true, "first_observed_existing"},
      {"1.2.0-01", false, "first_observed"},
      {"1.2.0+", false, "first_observed"},
      {std::nullopt, false, "first_observed"},
  };
  for (const Case& c : cases) {
    PersistedAnalytics record = new_persisted_analytics();
    record.last_launched_version = c.previous;
    record.first_open_sent = c.first_open_sent;
    EXPECT_EQ(update_launch_category(record, "1.3.0"), c.expected) << c.previous.value_or("none");
    EXPECT_EQ(record.last_launched_version, "1.3.0");
  }
  // Build metadata orders too: none first, then identifier by identifier.
  const std::pair<const char*, const char*> builds[] = {
      {"1.3.0+build.7", "1.3.0+build.10"}, {"1.3.0", "1.3.0+1"}, {"1.3.0+2", "1.3.0+a"}, {"1.3.0+a", "1.3.0+a.1"}};
  for (const auto& [older, newer] : builds) {
    PersistedAnalytics record = new_persisted_analytics();
    record.last_launched_version = older;
    EXPECT_EQ(update_launch_category(record, newer), "upgraded") << older << " -> " << newer;
    EXPECT_EQ(update_launch_category(record, older), "downgraded") << newer << " -> " << older;
  }
}

class AnalyticsStateFileTest : public ::testing::Test {
 protected:
  fs::path state_file() const { return temp_.path() / "app" / "analytics.json"; }
  PersistedAnalytics load_text(const std::string& text) {
    fs::create_directories(state_file().parent_path());
    std::ofstream(state_file(), std::ios::binary) << text;
    return load_analytics_state(state_file());
  }
  test::TempDir temp_{"tavrin-analytics-file"};
};

TEST_F(AnalyticsStateFileTest, TheSessionKeysReadByTheirRulesAndABrokenFileKeepsWhatItCan) {
  struct Case {
    std::string name, text;
    std::string device;  // empty: a fresh one
    bool enabled;
    std::uint64_t epoch;
    std::optional<SessionMarker> session;
    bool first_open_sent;
  };
  const Case cases[] = {
      {"a full session", R"({"device_id":"d","first_open_sent":true,"session":{"started_at_ms":1,"last_heartbeat_ms":2,"environment":"production"}})",
       "d", true, 0, SessionMarker{1, 2, "production"}, true},
      {"another environment reads as none", R"({"device_id":"d","session":{"started_at_ms":1,"last_heartbeat_ms":2,"environment":"staging"}})",
       "d", true, 0, SessionMarker{1, 2, std::nullopt}, false},
      {"another layout drops the session", R"({"schema_version":2,"device_id":"d","session":{"started_at_ms":1,"last_heartbeat_ms":2}})",
       "d", true, 0, std::nullopt, false},
      {"a session without its heartbeat fails the record", R"({"device_id":"d","first_open_sent":true,"session":{"started_at_ms":1}})",
       "d", true, 0, std::nullopt, true},
      {"a repeated key is read loosely", R"({"device_id":"d","analytics_enabled":false,"analytics_enabled":false})",
       "d", false, 0, std::nullopt, false},
      {"a negative epoch is left out", R"({"device_id":"d","consent_epoch":-3})", "d", true, 0, std::nullopt, false},
      {"an empty object has nothing to keep", "{}", "", true, 0, std::nullopt, false},
      {"an empty file is a new record", "", "", true, 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    PersistedAnalytics read = load_text(c.text);
    if (c.device.empty()) {
      EXPECT_EQ(read.device_id.size(), 36u) << c.name;
    } else {
      EXPECT_EQ(read.device_id, c.device) << c.name;
    }
    EXPECT_EQ(read.analytics_enabled, c.enabled) << c.name;
    EXPECT_EQ(read.consent_epoch, c.epoch) << c.name;
    EXPECT_EQ(read.session, c.session) << c.name;
    EXPECT_EQ(read.first_open_sent, c.first_open_sent) << c.name;
  }
  // The first-cloud marker alone reads as none when it does not fit; the rest of the record still loads.
  const std::string digest(64, 'a');
  const json attempt = {{"id", "5f0c6a0e-2b1d-4a53-9a8e-0d1c2b3a4f5e"}, {"epoch", 2}, {"provider", "google"},
                        {"cohort", "returning"}};
  json new_cohort = attempt;
  new_cohort["cohort"] = "new";
  json upper_provider = attempt;
  upper_provider["provider"] = "Google";
  json not_an_id = attempt;
  not_an_id["id"] = "5f0c6a0e";
  for (const json& marker : {json("x"), json::object(), json{{"digest", digest}}, json{{"digest", 5}, {"attempt", attempt}},
                             json{{"digest", digest}, {"attempt", new_cohort}},
                             json{{"digest", digest}, {"attempt", upper_provider}},
                             json{{"digest", digest}, {"attempt", not_an_id}}}) {
    PersistedAnalytics read = load_text(json{{"device_id", "d"}, {"consent_epoch", 2}, {"personal_first_cloud", marker}}.dump());
    EXPECT_EQ(read.consent_epoch, 2u) << marker;
    EXPECT_FALSE(read.other.contains("personal_first_cloud")) << marker;
  }
  json braced = attempt;
  braced["id"] = "{5F0C6A0E-2B1D-4A53-9A8E-0D1C2B3A4F5E}";
  PersistedAnalytics kept = load_text(json{{"device_id", "d"}, {"personal_first_cloud", json::array({digest, braced})}}.dump());
  EXPECT_EQ(kept.other.at("personal_first_cloud"), (json{{"digest", digest}, {"attempt", attempt}}));
}

TEST_F(AnalyticsStateFileTest, TheFirstCloudMarkerIsWrittenDigestFirstWithItsAttemptInRecordOrder) {
  PersistedAnalytics record = new_persisted_analytics();
  record.other["personal_first_cloud"] = {
      {"digest", std::string(64, 'b')},
      {"attempt", {{"id", "5f0c6a0e-2b1d-4a53-9a8e-0d1c2b3a4f5e"}, {"epoch", 4}, {"provider", "microsoft"},
                   {"cohort", "onboarding"}}}};
  ASSERT_TRUE(save_analytics_state(state_file(), record));
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(read_file(state_file()).value_or("{}"));
  const auto& marker = value.at("personal_first_cloud");
  std::vector<std::string> keys;
  for (const auto& entry : marker.items()) keys.push_back(entry.key());
  for (const auto& entry : marker.at("attempt").items()) keys.push_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"digest", "attempt", "id", "epoch", "provider", "cohort"}));
  EXPECT_EQ(load_text(value.dump()).other.at("personal_first_cloud"), record.other.at("personal_first_cloud"));
}

TEST_F(AnalyticsStateFileTest, ASaveReplacesTheFileWholeOwnerOnlyWithEmptyKeysAsTheFormWants) {
  PersistedAnalytics record = new_persisted_analytics();
  record.analytics_enabled = false;
  record.consent_epoch = 3;
  ASSERT_TRUE(save_analytics_state(state_file(), record));
  EXPECT_EQ(fs::status(state_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(state_file().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "analytics.json") << "no temporary file stays behind";
  }
  const std::string text = read_file(state_file()).value_or("");
  const json value = json::parse(text);
  EXPECT_FALSE(value.contains("outgoing_context"));
  EXPECT_FALSE(value.contains("personal_first_cloud"));
  EXPECT_TRUE(value["onboarding"].is_null());
  EXPECT_TRUE(value["session"].is_null());
  EXPECT_TRUE(value["last_launched_version"].is_null());
  EXPECT_FALSE(text.ends_with('\n'));
  // The opt-out is what the next start reads.
  EXPECT_FALSE(load_analytics_state(state_file()).analytics_enabled);
  EXPECT_EQ(load_analytics_state(state_file()).consent_epoch, 3u);
  EXPECT_FALSE(save_analytics_state("analytics.json", record)) << "a path without a folder is refused";
}

// A data folder kept elsewhere through a link of its own: the record is saved where the link leads, so
// the next start reads what this one wrote instead of a new identity each time.
TEST_F(AnalyticsStateFileTest, ASaveFollowsTheDataFoldersOwnLink) {
  const fs::path elsewhere = temp_.path() / "dotfiles" / "app";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  fs::create_directory_symlink(elsewhere, state_file().parent_path());
  PersistedAnalytics record = new_persisted_analytics();
  record.first_open_sent = true;
  ASSERT_TRUE(save_analytics_state(state_file(), record));
  EXPECT_TRUE(fs::is_symlink(state_file().parent_path())) << "the link itself stays";
  EXPECT_TRUE(fs::is_regular_file(elsewhere / "analytics.json"));
  const PersistedAnalytics loaded = load_analytics_state(state_file());
  EXPECT_EQ(loaded.device_id, record.device_id);
  EXPECT_TRUE(loaded.first_open_sent);
}

TEST_F(AnalyticsStateFileTest, ASaveIntoTheWorkingFolderLeavesThatFoldersModeAlone) {
  const fs::path working = temp_.path() / "work";
  fs::create_directories(working);
  fs::permissions(working, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  const fs::path before = fs::current_path();
  fs::current_path(working);
  const Status saved = save_analytics_state(fs::path(".") / "analytics.json", new_persisted_analytics());
  fs::current_path(before);
  ASSERT_TRUE(saved) << saved.error().what();
  EXPECT_EQ(fs::status(working).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(working / "analytics.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The save goes through one temporary file of a fixed name: what a failed rename leaves there is
// truncated and moved into place by the next save, never piled up beside the record.
TEST_F(AnalyticsStateFileTest, ASaveGoesThroughAnalyticsJsonTmpWhichTheNextSaveReuses) {
  const fs::path temporary = temp_.path() / "app" / "analytics.json.tmp";
  PersistedAnalytics record = new_persisted_analytics();
  // The rename cannot replace a folder that holds something.
  fs::create_directories(state_file() / "x");
  ASSERT_FALSE(save_analytics_state(state_file(), record));
  EXPECT_TRUE(fs::is_regular_file(temporary)) << "the failed save's bytes wait under the fixed name";

  fs::remove_all(state_file());
  std::ofstream(temporary, std::ios::trunc) << std::string(4096, 'x');
  fs::permissions(temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(save_analytics_state(state_file(), record));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state_file().parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"analytics.json"});
  EXPECT_EQ(fs::status(state_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_analytics_state(state_file()).device_id, record.device_id) << "the stale bytes were truncated";
}

}  // namespace
}  // namespace tavrin::analytics
