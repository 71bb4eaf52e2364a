// Radar sync passes over a scripted Google: the baseline of both services, Gmail's history afterwards,
// listings that repeat a page, a rejected history point, a failed batch and an account switch.
#include "memory/radar/sync.hpp"
#include "memory/radar/todos/sync_check.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/encoding.hpp"
#include "integrations/google/tokens.hpp"
#include "integrations/google_helper_fakes.hpp"
#include "memory/vault/raw_log.hpp"
#include "memory_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_secret_store.hpp"

namespace tavrin::memory::radar {
namespace {

using integrations::google::GoogleAccountServices;
using integrations::google::GoogleService;
using integrations::google::test_support::RecordingGoogle;
using nlohmann::json;

constexpr std::int64_t kSyncNow = 1'800'000'000'000;

std::string b64(std::string_view bytes) { return base64url_encode(byte_view(bytes), true); }

json gmail_message(std::string id, std::vector<std::string> labels, std::string from, std::string body,
                   std::string content_type = "text/plain; charset=UTF-8") {
  json headers = json::array({json{{"name", "From"}, {"value", from}}, json{{"name", "Subject"}, {"value", "About " + id}},
                              json{{"name", "To"}, {"value", "alice@example.com"}},
                              json{{"name", "Content-Type"}, {"value", content_type}}});
  return json{{"id", id}, {"threadId", "t-" + id}, {"labelIds", labels}, {"snippet", "snip " + id},
              {"internalDate", std::to_string(kSyncNow - 3'600'000)},
              {"payload", json{{"mimeType", "text/plain"}, {"headers", headers}, {"body", json{{"data", b64(body)}}}}}};
}

// The sync's lines while it lives: every one the log got, and those the terminal (standard error) got.
class SaidLines {
 public:
  SaidLines() {
    EXPECT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {log_, terminal_}}));
  }
  ~SaidLines() { shutdown_logging(); }
  std::vector<std::string> logged() const { return radar_lines(log_->lines()); }
  std::vector<std::string> on_terminal() const { return radar_lines(terminal_->lines()); }

 private:
  struct Terminal : test::LogCapture {
    bool is_console() const override { return true; }
  };
  static std::vector<std::string> radar_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (line.starts_with("radar")) out.push_back(line);
    }
    return out;
  }
  std::shared_ptr<test::LogCapture> log_ = std::make_shared<test::LogCapture>();
  std::shared_ptr<Terminal> terminal_ = std::make_shared<Terminal>();
};

class RadarSyncPass : public testing::MemoryWorld {
 protected:
  void SetUp() override {
    root_ = memory_root() / "default";
    auto opened = run_current_thread(database::vault::open_vault_index(root_, {}));
    ASSERT_TRUE(opened) << opened.error().what();
    db_ = *opened;
    store_token(GoogleService::gmail, "alice@example.com");
    store_token(GoogleService::calendar, "alice@example.com");
    google.answer("gmail users getProfile", json{{"emailAddress", "alice@example.com"}, {"historyId", "1000"}});
    google.answer("gmail users.messages list",
                  json{{"messages", json::array({json{{"id", "m1"}}, json{{"id", "m2"}}, json{{"id", "m3"}}})}});
    messages_ = {{"m1", gmail_message("m1", {"INBOX", "UNREAD"}, "\"Doe, Jane\" <Jane@Example.COM>", "Hello")},
                 {"m2", gmail_message("m2", {"INBOX"}, "bob@example.com", "Preis 10 \x80", "text/plain; charset=ISO-8859-1")},
                 {"m3", gmail_message("m3", {"INBOX"}, "carol@example.com",
                                      "Thanks!\n\nOn Tue, Mar 4, 2025 Ann wrote:\n> earlier")}};
    google.answer("calendar events list",
                  json{{"items", json::array({json{{"id", "e1"}, {"summary", "Standup"},
                                                   {"start", {{"dateTime", "2027-01-15T09:00:00Z"}}},
                                                   {"end", {{"dateTime", "2027-01-15T09:15:00Z"}}},
                                                   {"organizer", {{"email", "ann@example.com"}, {"displayName", "Ann"}}}},
                                              json{{"id", "e2"}, {"summary", "Holiday"}, {"start", {{"date", "2027-01-16"}}},
                                                   {"end", {{"date", "2027-01-17"}}}}})}});
  }

  void store_token(GoogleService service, std::string email) {
    integrations::google::GoogleToken token{.refresh_token = "r", .access_token = "a", .expires_at = 4'000'000'000,
                                            .email = std::move(email), .client_id = "c", .client_secret = "s", .granted_scopes = std::nullopt};
    secrets_->values[integrations::google::google_token_key(service)] = *integrations::google::write_google_token_json(token);
  }

  void store_unreadable_token(GoogleService service) {
    secrets_->values[integrations::google::google_token_key(service)] = "not a token";
  }
  void exec(std::string query) {
    auto done = run_current_thread(db_->call([q = std::move(query)](database::Connection& c) { return c.exec(q); }));
    ASSERT_TRUE(done) << done.error().what();
  }

  RadarSync& sync() {
    if (!sync_) {
      RadarSyncServices services{.db = db_, .vault_root = root_, .google = google_, .call_google_method = google.caller()};
      services.call_google_method = [this, call = google.caller()](std::string service, std::vector<std::string> resources,
                                                                   std::string method, json arguments) {
        if (service == "calendar") calendar_called.set();
        return call(std::move(service), std::move(resources), std::move(method), std::move(arguments));
      };
      services.fetch_gmail_messages = [this](std::vector<std::string> ids, std::string format)
          -> Task<std::vector<GmailFetchEntry>> {
        batches.push_back(ids);
        if (during_fetch) co_await during_fetch();
        // Only a Calendar step running beside this one can open the gate; the bound ends a sequential run.
        if (gmail_waits_for_calendar) {
          auto opened = co_await with_timeout(calendar_called.wait(), std::chrono::seconds(30));
          calendar_ran_beside_gmail = opened.has_value();
        }
        // The first chunk waits for the second to start: only chunks fetched side by side get past it.
        if (first_chunk_waits_for_second && batches.size() == 1) {
          auto opened = co_await with_timeout(second_chunk_started.wait(), std::chrono::seconds(30));
          chunks_side_by_side = opened.has_value();
        } else if (first_chunk_waits_for_second) {
          second_chunk_started.set();
        }
        // A failed batch is answered by the one-by-one fetch, as the Google layer does.
        if (batch_fails) {
          co_return co_await integrations::google::fetch_gmail_messages_individually(google.caller(), std::move(ids),
                                                                                     std::move(format));
        }
        std::vector<GmailFetchEntry> entries;
        for (const std::string& id : ids) {
          json m = messages_.at(id);
          if (format == "minimal") m = json{{"id", id}, {"labelIds", m["labelIds"]}};
          entries.push_back({id, m});
        }
        co_return entries;
      };
      services.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
        events.push_back(std::string(event) + " " + payload.dump());
        if (event == "radar:sync-finished") running_when_finished = sync_->radar_sync_running();
      };
      services.sources_enabled = [this]() -> Task<std::array<bool, 2>> { co_return sources_on; };
      services.clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(kSyncNow));
      services.pause = [this](std::chrono::milliseconds wait) -> Task<void> {
        pauses.push_back(wait.count());
        co_return;
      };
      sync_ = std::make_unique<RadarSync>(std::move(services));
    }
    return *sync_;
  }
  RadarSyncRan pass() { return run_current_thread(sync().run_or_join(RadarSyncTrigger::manual)); }
  // Three requests at once: the first runs the pass, the others arrive while it waits on the database.
  Task<std::tuple<RadarSyncRan, RadarSyncRan, RadarSyncRan>> three_requests() {
    using namespace boost::asio::experimental::awaitable_operators;
    co_return co_await (sync().run_or_join(RadarSyncTrigger::manual) && sync().run_or_join(RadarSyncTrigger::timer) &&
                        sync().run_or_join(RadarSyncTrigger::launch));
  }
  std::string sql(std::string_view query) {
    auto value = run_current_thread(db_->call([q = std::string(query)](database::Connection& c) {
      return c.query_text("SELECT ifnull(CAST((" + q + ") AS TEXT), 'null')");
    }));
    return value ? *value : "error: " + value.error().what();
  }
  static json services_of(const RadarSyncRan& ran) {
    return json::parse(radar_sync_report_json(*ran.report).dump())["services"];
  }

  // Saves a token through the token store, as a connect or a refresh does.
  Task<void> save_through_store(const char* email) {
    integrations::google::GoogleToken token{.refresh_token = "r2", .access_token = "a2", .expires_at = 4'000'000'000,
                                            .email = email, .client_id = "c", .client_secret = "s", .granted_scopes = std::nullopt};
    Status saved = co_await integrations::google::save_google_token(*google_, GoogleService::gmail, token);
    EXPECT_TRUE(saved) << saved.error().what();
  }
  void remove_token(GoogleService service) { secrets_->values.erase(integrations::google::google_token_key(service)); }
  // What the token store does when it finds the account changed.
  void bump_generation(GoogleService service) { google_->state->generations.bump(service); }

  RecordingGoogle google;
  std::vector<std::vector<std::string>> batches;
  // Runs while Gmail messages are fetched, in the middle of the Gmail step.
  std::function<Task<void>()> during_fetch;
  bool batch_fails = false;
  bool running_when_finished = true;
  bool gmail_waits_for_calendar = false;
  bool calendar_ran_beside_gmail = false;
  AsyncEvent calendar_called;
  bool first_chunk_waits_for_second = false;
  bool chunks_side_by_side = false;
  AsyncEvent second_chunk_started;
  std::vector<std::string> events;
  std::array<bool, 2> sources_on{true, true};
  std::vector<std::int64_t> pauses;
  std::map<std::string, json> messages_;

 private:
  std::filesystem::path root_;
  std::optional<database::vault::Db> db_;
  std::shared_ptr<test::MemorySecretStore> secrets_ = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<GoogleAccountServices> google_ = std::make_shared<GoogleAccountServices>(GoogleAccountServices{.secrets = secrets_});
  std::unique_ptr<RadarSync> sync_;
};

// Two checks at once: the one that runs the pass has its stage on record while the slot still holds the
// pass, so before the joiner gets the result and before the interface hears of the end.
TEST(RadarSyncFailureText, NamesEachFailedServiceOnce) {
  const RadarServiceResult gmail_down{.service = RadarService::gmail, .ok = false, .error = "gmail: HTTP 500"};
  const RadarServiceResult calendar_down{.service = RadarService::calendar, .ok = false, .error = "calendar: HTTP 503"};
  const RadarServiceResult calendar_up{.service = RadarService::calendar, .ok = true};
  struct Case {
    std::optional<std::string> error;
    std::vector<RadarServiceResult> services;
    std::string text;
  };
  const std::vector<Case> cases = {
      // The pass's error is the first failed service's own.
      {"gmail: HTTP 500", {gmail_down, calendar_up}, "Radar could not sync: gmail: HTTP 500"},
      {"gmail: HTTP 500", {gmail_down, calendar_down}, "Radar could not sync: gmail: HTTP 500; calendar: HTTP 503"},
      {"No Google service connected", {}, "Radar could not sync: No Google service connected"},
      {std::nullopt, {}, "Radar could not sync."},
  };
  for (const Case& c : cases) {
    RadarSyncReport report{.ok = false, .error = c.error, .services = c.services};
    EXPECT_EQ(radar_sync_failure_text(report), c.text);
  }
}

TEST_F(RadarSyncPass, ACheckRecordsItsStageBeforeReleasingJoiners) {
  struct Captured {
    json properties;
    bool slot_busy;
    std::size_t events_seen;
  };
  std::vector<Captured> captured;
  const todos::RadarSyncCheckServices check{
      .analytics = [&](std::string name, json properties, const std::optional<database::app::CaptureContext>&) {
        EXPECT_EQ(name, "radar_check_completed");
        captured.push_back({std::move(properties), sync().radar_sync_running(), events.size()});
      }};
  auto two_checks = [&]() -> Task<std::tuple<Result<RadarSyncReport>, Result<RadarSyncReport>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_return co_await (todos::run_radar_sync_check(sync(), RadarSyncTrigger::manual, check) &&
                        todos::run_radar_sync_check(sync(), RadarSyncTrigger::timer, check));
  };
  auto [first, second] = run_current_thread(two_checks());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->run_id, first->run_id);
  ASSERT_EQ(captured.size(), 1u);  // the joiner reports nothing
  EXPECT_EQ(captured[0].properties["stage"], "sync");
  EXPECT_EQ(captured[0].properties["trigger"], "manual");
  EXPECT_EQ(captured[0].properties["outcome"], "success");
  EXPECT_EQ(captured[0].properties["added"], 5);
  EXPECT_TRUE(captured[0].slot_busy);
  EXPECT_EQ(captured[0].events_seen, 1u);  // "radar:sync-started" only
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].starts_with("radar:sync-finished"));
  EXPECT_FALSE(sync().radar_sync_running());
}

TEST_F(RadarSyncPass, BaselineThenHistoryKeepTheCacheInStep) {
  RadarSyncRan first = pass();
  ASSERT_TRUE(first.report) << first.report.error().what();
  EXPECT_TRUE(first.report->ok) << first.report->error.value_or("");
  EXPECT_EQ(services_of(first), json::parse(R"([
    {"service":"gmail","ok":true,"error":null,"added":3,"updated":0,"removed":0,"remaining":0,"baseline":true},
    {"service":"calendar","ok":true,"error":null,"added":2,"updated":0,"removed":0,"remaining":0,"baseline":true}])"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"(radar:sync-started {"runId":1,"trigger":"manual"})");
  EXPECT_TRUE(events[1].starts_with(R"(radar:sync-finished {"runId":1,"trigger":"manual")"));
  EXPECT_EQ(google.arguments_of("gmail users.messages list").at(0)["params"],
            json::parse(R"({"userId":"me","q":"newer_than:14d -in:spam -in:trash -in:drafts","maxResults":500})"));
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"m1", "m2", "m3"}}));
  json calendar = google.arguments_of("calendar events list").at(0)["params"];
  EXPECT_EQ(calendar["timeMin"], "2027-01-01T08:00:00.000Z");
  EXPECT_EQ(calendar["singleEvents"], true);
  // Parsing: names and addresses, the Latin-1 label read as windows-1252, the quoted reply cut.
  EXPECT_EQ(sql("SELECT from_name || '|' || from_email FROM radar_messages WHERE id = 'm1'"), "Doe, Jane|jane@example.com");
  EXPECT_EQ(sql("SELECT body_text FROM radar_messages WHERE id = 'm2'"), "Preis 10 \u20AC");
  EXPECT_EQ(sql("SELECT body_text FROM radar_messages WHERE id = 'm3'"), "Thanks!");
  EXPECT_EQ(sql("SELECT organizer_json FROM radar_events WHERE id = 'e1'"), R"({"name":"Ann","email":"ann@example.com"})");
  EXPECT_EQ(sql("SELECT all_day || ',' || start_ms FROM radar_events WHERE id = 'e2'"), "1,1800057600000");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM radar_changes"), "0");  // a baseline records no changes
  // The raw-log event of an added calendar event carries the whole event.
  json e1_meta;
  for (const auto& file : std::filesystem::recursive_directory_iterator(raw_logs_dir(memory_root() / "default"))) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      json event = json::parse(line, nullptr, false);
      if (event.is_object() && event.value("ref", "") == "calendar://e1") e1_meta = event["meta"];
    }
  }
  EXPECT_EQ(e1_meta, json::parse(R"({"id":"e1","calendarId":"primary","account":"alice@example.com","summary":"Standup",
      "description":null,"start":1800003600000,"end":1800004500000,"allDay":false,
      "organizer":{"name":"Ann","email":"ann@example.com"},"attendees":[],"myResponse":null,"location":null,
      "hangoutLink":null,"htmlLink":null,"status":"confirmed"})"));
  EXPECT_EQ(sql("SELECT gmail_history_id || ',' || backfill_done FROM radar_accounts WHERE service = 'gmail'"), "1000,1");

  // Next pass: Gmail's history from the stored point; m1 went to the trash.
  google.answer("gmail users.history list",
                json{{"historyId", "1001"},
                     {"history", json::array({json{{"labelsAdded", json::array({json{{"message", {{"id", "m1"}}},
                                                                                      {"labelIds", {"TRASH"}}}})}}})}});
  RadarSyncRan second = pass();
  ASSERT_TRUE(second.report && second.report->ok) << second.report->error.value_or("");
  EXPECT_EQ(services_of(second)[0]["removed"], 1);
  EXPECT_EQ(services_of(second)[0]["baseline"], false);
  EXPECT_EQ(google.arguments_of("gmail users.history list").at(0)["params"],
            json::parse(R"({"userId":"me","startHistoryId":"1000","maxResults":500,
                           "historyTypes":["messageAdded","messageDeleted","labelAdded","labelRemoved"]})"));
  EXPECT_EQ(google.arguments_of("gmail users.messages list").size(), 1u);  // no second listing
  EXPECT_EQ(sql("SELECT change || ' ' || entity_id || ' ' || summary FROM radar_changes"), "removed m1 Removed from mailbox");
  EXPECT_EQ(sql("SELECT gmail_history_id FROM radar_accounts WHERE service = 'gmail'"), "1001");
}

// After the baseline, mail Gmail dates before it reaches the raw log only; mail from then on is a change.
TEST_F(RadarSyncPass, MailDatedBeforeTheBaselineIsLoggedButNotCountedAsAChange) {
  ASSERT_TRUE(pass().report);
  ASSERT_EQ(sql("SELECT baseline_at FROM radar_accounts WHERE service = 'gmail'"), std::to_string(kSyncNow));
  messages_["m4"] = gmail_message("m4", {"INBOX"}, "dan@example.com", "Old news");
  messages_["m5"] = gmail_message("m5", {"INBOX"}, "eve@example.com", "Fresh");
  messages_["m5"]["internalDate"] = std::to_string(kSyncNow);
  google.answer("gmail users.history list",
                json{{"historyId", "1001"},
                     {"history", json::array({json{{"messagesAdded", json::array({json{{"message", {{"id", "m4"}}}},
                                                                                  json{{"message", {{"id", "m5"}}}}})}}})}});
  RadarSyncRan second = pass();
  ASSERT_TRUE(second.report && second.report->ok) << second.report->error.value_or("");
  EXPECT_EQ(services_of(second)[0]["added"], 1);
  EXPECT_EQ(sql("SELECT group_concat(change || ' ' || entity_id) FROM radar_changes"), "added m5");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM radar_messages WHERE id IN ('m4', 'm5')"), "2");
  std::set<std::string> logged;
  for (const auto& file : std::filesystem::recursive_directory_iterator(raw_logs_dir(memory_root() / "default"))) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      json event = json::parse(line, nullptr, false);
      if (event.is_object()) logged.insert(event.value("ref", ""));
    }
  }
  EXPECT_TRUE(logged.contains("gmail://m4"));
  EXPECT_TRUE(logged.contains("gmail://m5"));
}

// The raw-log text of a changed event reads "title — start → end location", trimmed as a whole.
TEST_F(RadarSyncPass, AChangedEventIsLoggedAsOneTrimmedLine) {
  google.answer("calendar events list",
                json{{"items", json::array({json{{"id", "e1"}, {"summary", " Standup"}, {"location", "Room 4\r\n"},
                                                 {"start", {{"dateTime", "2027-01-15T09:00:00Z"}}},
                                                 {"end", {{"dateTime", "2027-01-15T09:15:00Z"}}}},
                                            json{{"id", "e2"}, {"summary", "Holiday"}, {"start", {{"date", "2027-01-16"}}},
                                                 {"end", {{"date", "2027-01-17"}}}}})}});
  ASSERT_TRUE(pass().report);
  std::map<std::string, std::string> texts;
  for (const auto& file : std::filesystem::recursive_directory_iterator(raw_logs_dir(memory_root() / "default"))) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      json event = json::parse(line, nullptr, false);
      if (event.is_object() && event.value("kind", "") == "calendar") texts[event.value("ref", "")] = event.value("text", "");
    }
  }
  EXPECT_EQ(texts["calendar://e1"], "Standup \u2014 1800003600000 \u2192 1800004500000 Room 4");
  EXPECT_EQ(texts["calendar://e2"], "Holiday \u2014 1800057600000 \u2192 1800144000000");
}

// How the steps' results add up to the pass's outcome, and what the pass leaves behind for each.
TEST_F(RadarSyncPass, ThePassOutcomeFollowsItsStepsAndRepairsASwitchedAccount) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool ok;
    json error;
    std::vector<std::string> services;
    bool follow_up;
    // last_ok, last_error, history point and backfill of the Gmail row the pass left.
    const char* gmail_row;
  };
  const Case cases[] = {
      {"nothing connected", [this] { remove_token(GoogleService::gmail), remove_token(GoogleService::calendar); }, false,
       "No Google service connected", {}, false, "null"},
      {"both sources off", [this] { sources_on = {false, false}; }, true, nullptr, {}, false, "null"},
      {"Gmail fails", [this] { google.answers["gmail users getProfile"] = [](const json&) -> Result<json> {
         return fail("Google API error 500: backend");
       }; },
       false, "Google API error 500: backend", {"gmail", "calendar"}, true, "0,Google API error 500: backend,-,0"},
      {"the calendar account replaced mid-pass", [this] {
         google.answers["calendar events list"] = [this](const json&) -> Result<json> {
           store_token(GoogleService::calendar, "bob@example.com");
           return json{{"items", json::array()}};
         };
       },
       false, "radar: Google account changed mid-sync: calendar", {"gmail", "calendar"}, false, "1,-,1000,1"},
  };
  const auto scripted = google.answers;
  for (const Case& c : cases) {
    google.answers = scripted;
    store_token(GoogleService::gmail, "alice@example.com");
    store_token(GoogleService::calendar, "alice@example.com");
    sources_on = {true, true};
    c.arrange();
    const RadarSyncRan ran = run_current_thread(sync().run_or_join(RadarSyncTrigger::timer));
    ASSERT_TRUE(ran.report && ran.output) << c.name;
    EXPECT_EQ(ran.report->ok, c.ok) << c.name;
    EXPECT_EQ(nullable_json(ran.report->error), c.error) << c.name;
    std::vector<std::string> services;
    for (const RadarServiceResult& r : ran.report->services) services.emplace_back(radar_service_text(r.service));
    EXPECT_EQ(services, c.services) << c.name;
    EXPECT_EQ(ran.output->follow_up, c.follow_up) << c.name;
    const std::string run = "SELECT ok || ',' || (finished_at IS NOT NULL) FROM radar_sync_runs WHERE id = " +
                            std::to_string(ran.report->run_id);
    EXPECT_EQ(sql(run), c.ok ? "1,1" : "0,1") << c.name;
    EXPECT_EQ(sql("SELECT last_ok || ',' || ifnull(last_error, '-') || ',' || ifnull(gmail_history_id, '-') || ',' || "
                  "backfill_done FROM radar_accounts WHERE service = 'gmail'"),
              c.gmail_row)
        << c.name;
  }
  // The failed Gmail step kept its account row as a failure; the switched calendar was emptied and handed
  // to the new account, and the interface told.
  const json calendar = services_of(run_current_thread(sync().run_or_join(RadarSyncTrigger::timer)))[1];
  EXPECT_EQ(calendar["ok"], true) << "the next pass syncs the new account";
  EXPECT_EQ(sql("SELECT group_concat(account) FROM radar_accounts WHERE service = 'calendar'"), "bob@example.com");
  EXPECT_NE(std::ranges::find(events, std::string("radar:accounts-changed {}")), events.end());
}

// The repair after a Calendar account change mid-pass: a disconnected account leaves no events and no
// account row; a token that cannot be read then leaves the cached events as they were, and the
// interface is told in both cases.
TEST_F(RadarSyncPass, TheRepairAfterAMidPassChangeFollowsTheTokenItCanRead) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* events_left;
    const char* calendar_rows;
    bool logged_unreadable;
  };
  const Case cases[] = {
      {"the calendar disconnected", [this] { remove_token(GoogleService::calendar); }, "0", "0", false},
      {"the token unreadable at the repair",
       [this] {
         bump_generation(GoogleService::calendar);
         store_unreadable_token(GoogleService::calendar);
       },
       "2", "1", true},
  };
  google.answer("gmail users.history list", json{{"historyId", "1001"}});
  const auto scripted = google.answers;
  for (const Case& c : cases) {
    google.answers = scripted;
    store_token(GoogleService::calendar, "alice@example.com");
    ASSERT_TRUE(pass().report->ok) << c.name;
    ASSERT_EQ(sql("SELECT COUNT(*) FROM radar_events"), "2") << c.name;
    events.clear();
    google.answers["calendar events list"] = [&c, listed = scripted.at("calendar events list")](const json& call) {
      c.change();
      return listed(call);
    };
    ::testing::internal::CaptureStderr();
    const RadarSyncRan ran = pass();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ran.report && ran.output) << c.name;
    const json calendar = services_of(ran)[1];
    EXPECT_EQ(calendar["error"], "radar: Google account changed mid-sync: calendar") << c.name;
    EXPECT_FALSE(ran.output->follow_up) << c.name;
    EXPECT_EQ(sql("SELECT COUNT(*) FROM radar_events"), c.events_left) << c.name;
    EXPECT_EQ(sql("SELECT COUNT(*) FROM radar_accounts WHERE service = 'calendar'"), c.calendar_rows) << c.name;
    EXPECT_EQ(logged.find("radar: cannot read calendar token, leaving cache alone: Invalid stored Google token") !=
                  std::string::npos,
              c.logged_unreadable)
        << c.name << ": " << logged;
    EXPECT_NE(std::ranges::find(events, std::string("radar:accounts-changed {}")), events.end()) << c.name;
  }
}

// Label changes in Gmail's history: each applies to the labels the one before it stored, each real
// change is a change row and a raw-log event, an unchanged set is neither, and a message that left the
// trash while not cached is fetched like a new one.
TEST_F(RadarSyncPass, HistoryLabelChangesAddUpAndAnUncachedMessageIsFetched) {
  ASSERT_TRUE(pass().report->ok);
  messages_["m9"] = gmail_message("m9", {"INBOX"}, "dan@example.com", "Back");
  messages_["m9"]["internalDate"] = std::to_string(kSyncNow);
  const auto delta = [](const char* kind, const char* id, const char* label) {
    return json{{kind, json::array({json{{"message", {{"id", id}}}, {"labelIds", {label}}}})}};
  };
  google.answer("gmail users.history list",
                json{{"historyId", "1001"},
                     {"history", json::array({delta("labelsAdded", "m1", "STARRED"), delta("labelsRemoved", "m1", "UNREAD"),
                                              delta("labelsAdded", "m2", "INBOX"), delta("labelsRemoved", "m9", "TRASH")})}});
  const RadarSyncRan ran = pass();
  ASSERT_TRUE(ran.report && ran.report->ok) << ran.report->error.value_or("");
  const json gmail = services_of(ran)[0];
  EXPECT_EQ(gmail["updated"], 2);
  EXPECT_EQ(gmail["added"], 1);
  EXPECT_EQ(batches.back(), (std::vector<std::string>{"m9"}));
  EXPECT_EQ(sql("SELECT label_ids_json || ',' || is_unread FROM radar_messages WHERE id = 'm1'"), R"(["INBOX","STARRED"],0)");
  EXPECT_EQ(sql("SELECT group_concat(change || ' ' || entity_id || ' ' || summary, '|') FROM "
                "(SELECT * FROM radar_changes ORDER BY id)"),
            "updated m1 Labels changed|updated m1 Marked read|added m9 New email from dan@example.com");
  std::map<std::string, std::vector<json>> logged;
  for (const auto& file : std::filesystem::recursive_directory_iterator(raw_logs_dir(memory_root() / "default"))) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      json event = json::parse(line, nullptr, false);
      if (event.is_object()) logged[event.value("ref", "")].push_back(event);
    }
  }
  EXPECT_EQ(logged["gmail://m2"].size(), 1U) << "an unchanged label set logs nothing";
  ASSERT_EQ(logged["gmail://m1"].size(), 3U);  // the baseline's, then one per change
  const json& last = logged["gmail://m1"].back();
  EXPECT_EQ(last["text"], "About m1\n\nsnip m1");
  EXPECT_EQ(last["meta"]["labelIds"], json::array({"INBOX", "STARRED"}));
  EXPECT_EQ(last["meta"]["isUnread"], false);
}

// The calendar listing after the baseline: a cancelled event leaves, a status only looking like it does
// not, an item the parser rejects keeps its row, and a listing that fails part-way deletes nothing
// it did not see.
TEST_F(RadarSyncPass, CalendarPagesApplyAsTheyComeAndOnlyAFullListingCleansUp) {
  ASSERT_TRUE(pass().report->ok);
  google.answer("gmail users.history list", json{{"historyId", "1000"}});
  exec("INSERT INTO radar_events (id, calendar_id, account, summary, start_ms, end_ms, all_day, attendees_json, status, "
       "content_hash, first_seen_at, last_seen_at) VALUES ('w1', 'work', 'alice@example.com', 'Other calendar', "
       "1800003600000, 1800004500000, 0, '[]', 'confirmed', 'h', 1, 1)");
  const json start = {{"dateTime", "2027-01-17T09:00:00Z"}};
  const json first_page = {
      {"items", json::array({json{{"id", "e1"}, {"status", "cancelled"}},
                             json{{"id", "e2"}, {"summary", "Holiday moved"}},  // no start: rejected
                             json{{"id", "e3"}, {"status", "Cancelled"}, {"summary", "Kept"}, {"start", start}},
                             json{{"id", ""}, {"status", "cancelled"}}})},
      {"nextPageToken", "p2"}};
  Result<json> second_page = fail("Google API error 503: busy");
  google.answers["calendar events list"] = [&](const json& arguments) -> Result<json> {
    return arguments["params"].contains("pageToken") ? second_page : Result<json>(first_page);
  };
  RadarSyncRan ran = pass();
  ASSERT_TRUE(ran.report);
  EXPECT_EQ(services_of(ran)[1]["error"], "Google API error 503: busy");
  EXPECT_EQ(sql("SELECT group_concat(id) FROM (SELECT id FROM radar_events ORDER BY id)"), "e2,e3,w1");
  EXPECT_EQ(sql("SELECT summary FROM radar_events WHERE id = 'e2'"), "Holiday");
  EXPECT_EQ(sql("SELECT group_concat(change || ' ' || entity_id, '|') FROM (SELECT * FROM radar_changes ORDER BY id)"),
            "removed e1|added e3");

  second_page = json{{"items", json::array({json{{"id", "e4"}, {"summary", "New"}, {"start", start}}})}};
  ran = pass();
  ASSERT_TRUE(ran.report && ran.report->ok) << ran.report->error.value_or("");
  const json calendar = services_of(ran)[1];
  EXPECT_EQ(calendar["added"], 1);
  EXPECT_EQ(calendar["removed"], 0);
  EXPECT_EQ(sql("SELECT group_concat(id) FROM (SELECT id FROM radar_events ORDER BY id)"), "e2,e3,e4,w1");
}

TEST_F(RadarSyncPass, TheGmailAndCalendarStepsRunSideBySide) {
  gmail_waits_for_calendar = true;
  const RadarSyncRan ran = pass();
  ASSERT_TRUE(ran.report) << ran.report.error().what();
  EXPECT_TRUE(calendar_ran_beside_gmail);
  // Gmail's result still comes first, whichever step ends first.
  const json services = services_of(ran);
  ASSERT_EQ(services.size(), 2U);
  EXPECT_EQ(services[0]["service"], "gmail");
  EXPECT_EQ(services[1]["service"], "calendar");
  EXPECT_TRUE(ran.report->ok);
}

TEST_F(RadarSyncPass, RequestsDuringAPassJoinItAndEachGetsItsReport) {
  auto [first, second, third] = run_current_thread(three_requests());
  ASSERT_TRUE(first.report && second.report && third.report);
  EXPECT_FALSE(first.joined);
  EXPECT_TRUE(second.joined);
  EXPECT_TRUE(third.joined);
  EXPECT_EQ(second.report->run_id, first.report->run_id);
  EXPECT_EQ(third.report->run_id, first.report->run_id);
  EXPECT_EQ(third.report->trigger, "manual");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM radar_sync_runs"), "1");
  ASSERT_EQ(events.size(), 2U);
  EXPECT_TRUE(events[1].starts_with("radar:sync-finished"));
  // The interface hears of the end only once the slot is free again.
  EXPECT_FALSE(running_when_finished);
  EXPECT_FALSE(sync().radar_sync_running());
}

// A pass whose request is dropped mid-pass frees the slot: whoever joined it hears it was cancelled, its
// run row stays unfinished and the next request runs a pass of its own.
TEST_F(RadarSyncPass, AnAbandonedPassReleasesItsJoinersAndTheSlot) {
  // The Gmail fetch stops the pass midway: a second request joins it, then the first is dropped.
  AsyncEvent fetching_for_joiner, fetching_for_drop, never;
  during_fetch = [&]() -> Task<void> {
    fetching_for_joiner.set();
    fetching_for_drop.set();
    (void)co_await never.wait();
  };
  CancelToken drop;
  auto runner = [&]() -> Task<bool> {
    auto ran = co_await with_cancel(sync().run_or_join(RadarSyncTrigger::manual), drop);
    co_return ran.has_value();
  };
  auto joiner = [&]() -> Task<RadarSyncRan> {
    (void)co_await fetching_for_joiner.wait();
    co_return co_await sync().run_or_join(RadarSyncTrigger::timer);
  };
  auto dropper = [&]() -> Task<bool> {
    (void)co_await fetching_for_drop.wait();
    drop.cancel();
    co_return true;
  };
  auto race = [&]() -> Task<std::tuple<bool, RadarSyncRan, bool>> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_return co_await (runner() && joiner() && dropper());
  };
  auto [ran, joined, dropped] = run_current_thread(race());
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(ran) << "the dropped request ends cancelled";
  EXPECT_TRUE(joined.joined);
  ASSERT_FALSE(joined.report);
  EXPECT_EQ(joined.report.error().what(), "radar sync cancelled");
  EXPECT_FALSE(sync().radar_sync_running());
  EXPECT_EQ(sql("SELECT finished_at FROM radar_sync_runs WHERE id = 1"), "null");
  EXPECT_EQ(events, (std::vector<std::string>{R"(radar:sync-started {"runId":1,"trigger":"manual"})"}));

  during_fetch = {};
  const RadarSyncRan next = pass();
  EXPECT_FALSE(next.joined);
  ASSERT_TRUE(next.report && next.report->ok);
  EXPECT_EQ(next.report->run_id, 2);
}

// A mailbox larger than one pass's share fills over several passes, and the stored history point moves
// only with a pass that leaves nothing behind, so no message is skipped.
TEST_F(RadarSyncPass, TheHistoryPointWaitsUntilEveryListedMessageIsStored) {
  json listed = json::array();
  messages_.clear();
  for (int i = 1; i <= 1234; ++i) {
    const std::string id = "n" + std::to_string(10000 + i);
    listed.push_back(json{{"id", id}});
    messages_[id] = gmail_message(id, {"INBOX"}, "bob@example.com", "Hi");
  }
  google.answer("gmail users.messages list", json{{"messages", listed}});
  const auto gmail_row = [this] {
    return sql("SELECT gmail_history_id || ',' || backfill_done FROM radar_accounts WHERE service = 'gmail'");
  };
  json gmail = services_of(pass())[0];
  EXPECT_EQ(gmail["added"], 1000);
  EXPECT_EQ(gmail["remaining"], 234);
  EXPECT_EQ(batches.back().back(), "n11000");
  EXPECT_EQ(gmail_row(), "1000,0");

  // The next pass lists the history, then the rest; one message keeps failing. (Mail dated before the
  // baseline is stored without counting as added.)
  google.answer("gmail users.history list", json{{"historyId", "1005"}});
  google.answer("gmail users getProfile", json{{"emailAddress", "alice@example.com"}, {"historyId", "1010"}});
  batch_fails = true;
  google.answers["gmail users.messages get"] = [this](const json& arguments) -> Result<json> {
    const std::string id = arguments["params"]["id"];
    if (id == "n11234") return fail("Google API error 503: busy");
    return messages_.at(id);
  };
  gmail = services_of(pass())[0];
  EXPECT_EQ(gmail["ok"], true);
  EXPECT_EQ(gmail["remaining"], 1);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM radar_messages"), "1233");
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{500, 1000, 2000, 4000}));
  EXPECT_EQ(gmail_row(), "1000,0");

  batch_fails = false;
  gmail = services_of(pass())[0];
  EXPECT_EQ(gmail["remaining"], 0);
  EXPECT_EQ(gmail_row(), "1005,1");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM radar_messages"), "1234");
}

TEST_F(RadarSyncPass, NewMessagesAreFetchedInChunksOfFiftyTwoAtATime) {
  json listed = json::array();
  messages_.clear();
  for (int i = 1; i <= 120; ++i) {
    const std::string id = "n" + std::to_string(i);
    listed.push_back(json{{"id", id}});
    messages_[id] = gmail_message(id, {"INBOX"}, "bob@example.com", "Hi " + id);
  }
  google.answer("gmail users.messages list", json{{"messages", listed}});
  first_chunk_waits_for_second = true;
  const RadarSyncRan ran = pass();
  ASSERT_TRUE(ran.report) << ran.report.error().what();
  EXPECT_TRUE(chunks_side_by_side);
  ASSERT_EQ(batches.size(), 3U);
  EXPECT_EQ(batches[0].size(), 50U);
  EXPECT_EQ(batches[1].size(), 50U);
  EXPECT_EQ(batches[2].size(), 20U);
  EXPECT_EQ(batches[2].front(), "n101");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM radar_messages"), "120");
  EXPECT_EQ(services_of(ran)[0]["added"], 120);
}

// A listing follows every page token once, an empty one too (the first page goes out without one); a
// token that comes back again would list the same pages without end and ends the step.
TEST_F(RadarSyncPass, EveryPageTokenIsFollowedOnceAndARepeatedOneEndsTheStep) {
  // Page one hands out an empty token, the page asked for with it ends the listing.
  const auto two_pages = [](json first, json second) {
    first["nextPageToken"] = "";
    return [first, second](const json& arguments) -> Result<json> {
      return arguments["params"].contains("pageToken") ? second : first;
    };
  };
  google.answers["gmail users.messages list"] =
      two_pages(json{{"messages", json::array({json{{"id", "m1"}}})}},
                json{{"messages", json::array({json{{"id", "m2"}}, json{{"id", "m3"}}})}});
  google.answers["calendar events list"] =
      two_pages(json{{"items", json::array({json{{"id", "e1"}, {"summary", "Standup"},
                                                 {"start", {{"dateTime", "2027-01-15T09:00:00Z"}}}}})}},
                json{{"items", json::array({json{{"id", "e2"}, {"summary", "Review"},
                                                 {"start", {{"dateTime", "2027-01-16T09:00:00Z"}}}}})}});
  RadarSyncRan ran = pass();
  ASSERT_TRUE(ran.report && ran.report->ok) << (ran.report ? ran.report->error.value_or("") : ran.report.error().what());
  EXPECT_EQ(sql("SELECT group_concat(id) FROM (SELECT id FROM radar_messages ORDER BY id)"), "m1,m2,m3");
  EXPECT_EQ(sql("SELECT group_concat(id) FROM (SELECT id FROM radar_events ORDER BY id)"), "e1,e2");
  for (const char* listing : {"gmail users.messages list", "calendar events list"}) {
    const std::vector<json> calls = google.arguments_of(listing);
    ASSERT_EQ(calls.size(), 2U) << listing;
    EXPECT_FALSE(calls[0]["params"].contains("pageToken")) << listing;
    EXPECT_EQ(calls[1]["params"]["pageToken"], "") << listing;
  }
  // Gmail's history pages the same way; nothing is lost from the page after the empty token.
  google.answers["gmail users.history list"] =
      two_pages(json{{"historyId", "1001"}},
                json{{"historyId", "1002"},
                     {"history", json::array({json{{"messagesDeleted", json::array({json{{"message", {{"id", "m2"}}}}})}}})}});
  ran = pass();
  ASSERT_TRUE(ran.report && ran.report->ok) << (ran.report ? ran.report->error.value_or("") : ran.report.error().what());
  EXPECT_EQ(sql("SELECT group_concat(id) FROM (SELECT id FROM radar_messages ORDER BY id)"), "m1,m3");
  EXPECT_EQ(sql("SELECT gmail_history_id FROM radar_accounts WHERE service = 'gmail'"), "1002");

  for (std::string token : {"p2", ""}) {
    google.answer("gmail users.messages list", json{{"messages", json::array({json{{"id", "m1"}}})}, {"nextPageToken", token}});
    google.answer("gmail users.history list", json{{"historyId", "1003"}, {"nextPageToken", token}});
    google.answers["calendar events list"] = [token](const json&) -> Result<json> {
      return json{{"items", json::array()}, {"nextPageToken", token}};
    };
    const std::string repeated = "page token \"" + token + "\" was already seen";
    ran = pass();
    ASSERT_TRUE(ran.report);
    json results = services_of(ran);
    EXPECT_EQ(results[0]["error"], "gmail history.list: " + repeated);
    EXPECT_EQ(results[1]["error"], "calendar events.list: " + repeated);
    EXPECT_EQ(sql("SELECT gmail_history_id FROM radar_accounts WHERE service = 'gmail'"), "1002");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM radar_events"), "2") << "a failed listing deletes nothing";
    // Without a stored history point the step lists the mailbox, with the same guard.
    exec("UPDATE radar_accounts SET gmail_history_id = NULL WHERE service = 'gmail'");
    ran = pass();
    ASSERT_TRUE(ran.report);
    EXPECT_EQ(services_of(ran)[0]["error"], "gmail messages.list: " + repeated);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM radar_messages"), "2") << "a failed listing deletes nothing";
    exec("UPDATE radar_accounts SET gmail_history_id = '1002' WHERE service = 'gmail'");
  }
}

TEST_F(RadarSyncPass, ARejectedHistoryPointRebuildsWithALabelRefreshAndAFailedBatchFallsBack) {
  ASSERT_TRUE(pass().report->ok);
  google.answers["gmail users.history list"] = [](const json&) -> Result<json> {
    return fail("Google API error 404: Requested entity was not found.");
  };
  messages_["m2"]["labelIds"] = json::array({"TRASH"});
  messages_["m4"] = gmail_message("m4", {"INBOX"}, "dan@example.com", "New");
  messages_["m4"]["internalDate"] = std::to_string(kSyncNow);  // after the baseline, so it counts as new
  google.answer("gmail users.messages list", json{{"messages", json::array({json{{"id", "m1"}}, json{{"id", "m2"}},
                                                                           json{{"id", "m3"}}, json{{"id", "m4"}}})}});
  batch_fails = true;
  int gets = 0;
  google.answers["gmail users.messages get"] = [&](const json& arguments) -> Result<json> {
    ++gets;
    const std::string id = arguments["params"]["id"];
    if (id == "m4" && gets == 1) return fail("Google API error 503: busy");
    json m = messages_.at(id);
    if (arguments["params"]["format"] == "minimal") m = json{{"id", id}, {"labelIds", m["labelIds"]}};
    return m;
  };
  RadarSyncRan ran = pass();
  ASSERT_TRUE(ran.report->ok) << ran.report->error.value_or("");
  json gmail = services_of(ran)[0];
  EXPECT_EQ(gmail["added"], 1);    // m4, on its second attempt
  EXPECT_EQ(gmail["removed"], 1);  // m2, by its refreshed labels
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{500}));
  EXPECT_EQ(sql("SELECT group_concat(id) FROM (SELECT id FROM radar_messages ORDER BY id)"), "m1,m3,m4");
  EXPECT_EQ(sql("SELECT gmail_history_id FROM radar_accounts WHERE service = 'gmail'"), "1000");
}

// A label refresh whose answer names another message than the one asked for changes no cached message.
TEST_F(RadarSyncPass, ALabelRefreshAnsweredForAnotherMessageTouchesNeither) {
  ASSERT_TRUE(pass().report->ok);
  google.answers["gmail users.history list"] = [](const json&) -> Result<json> {
    return fail("Google API error 404: Requested entity was not found.");
  };
  google.answer("gmail users.messages list", json{{"messages", json::array({json{{"id", "m1"}}, json{{"id", "m2"}},
                                                                           json{{"id", "m3"}}})}});
  batch_fails = true;
  google.answers["gmail users.messages get"] = [&](const json& arguments) -> Result<json> {
    const std::string id = arguments["params"]["id"];
    // m1's answer names m3, and puts it in the bin.
    if (id == "m1") return json{{"id", "m3"}, {"labelIds", json::array({"TRASH"})}};
    return json{{"id", id}, {"labelIds", messages_.at(id)["labelIds"]}};
  };
  RadarSyncRan ran = pass();
  ASSERT_TRUE(ran.report);
  EXPECT_EQ(sql("SELECT group_concat(id) FROM (SELECT id FROM radar_messages ORDER BY id)"), "m1,m2,m3");
  EXPECT_EQ(services_of(ran)[0]["removed"], 0);
}

// A failure that comes back with every pass is in the log each time and said on the terminal once, until
// a pass goes without it; two such failures of one pass are each said once.
TEST_F(RadarSyncPass, AFailureThatComesBackWithEveryPassIsSaidOnTheTerminalOnceAndLoggedEachTime) {
  ASSERT_TRUE(pass().report->ok);
  google.answers["gmail users.history list"] = [](const json&) -> Result<json> {
    return fail("Google API error 404: Requested entity was not found.");
  };
  batch_fails = true;
  google.answers["gmail users.messages get"] = [&](const json& arguments) -> Result<json> {
    const std::string id = arguments["params"]["id"];
    if (id == "m1") return json{{"id", "m3"}, {"labelIds", json::array({"INBOX"})}};
    return json{{"id", id}, {"labelIds", messages_.at(id)["labelIds"]}};
  };
  const std::string refresh = "radar gmail refresh m1: gmail answered for another message";
  const std::string finish = "radar::finish_sync_run failed: sqlite call: Error(\"finish refused\")";
  SaidLines said;
  exec("CREATE TRIGGER no_finish BEFORE UPDATE ON radar_sync_runs BEGIN SELECT RAISE(ABORT, 'finish refused'); END");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pass().report);
  exec("DROP TRIGGER no_finish");
  ASSERT_TRUE(pass().report);
  exec("CREATE TRIGGER no_finish BEFORE UPDATE ON radar_sync_runs BEGIN SELECT RAISE(ABORT, 'finish refused'); END");
  ASSERT_TRUE(pass().report);
  EXPECT_EQ(said.logged(), (std::vector<std::string>{refresh, finish, refresh, finish, refresh, finish, refresh, refresh, finish}));
  EXPECT_EQ(said.on_terminal(), (std::vector<std::string>{refresh, finish, finish}));
}

TEST_F(RadarSyncPass, ReconnectingGmailAsAnotherAccountEmptiesItsCache) {
  ASSERT_TRUE(pass().report->ok);
  store_token(GoogleService::gmail, "bob@example.com");
  run_current_thread(sync().reconcile_radar_accounts(GoogleService::gmail));
  EXPECT_EQ(events.back(), R"(radar:accounts-changed {"service":"gmail"})");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM radar_messages"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM radar_events"), "2");
  EXPECT_EQ(sql("SELECT account FROM radar_accounts WHERE service = 'gmail'"), "bob@example.com");
}

TEST_F(RadarSyncPass, AFailedReconcileSaysWhyAndTellsTheInterfaceOnlyOnceTheCacheWasTried) {
  ASSERT_TRUE(pass().report->ok);
  events.clear();
  // An unreadable token leaves the cache alone and the interface untold.
  store_unreadable_token(GoogleService::gmail);
  std::optional<SaidLines> said(std::in_place);
  run_current_thread(sync().reconcile_radar_accounts(GoogleService::gmail));
  ASSERT_EQ(said->on_terminal().size(), 1u);
  EXPECT_TRUE(said->on_terminal()[0].starts_with("radar: cannot reconcile gmail: ")) << said->on_terminal()[0];
  said.reset();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM radar_messages"), "3");

  // A claim the store refuses is rolled back, and the interface still hears of the change.
  store_token(GoogleService::gmail, "bob@example.com");
  exec("CREATE TRIGGER refuse_claims BEFORE INSERT ON radar_accounts BEGIN SELECT RAISE(ABORT, 'refused'); END");
  said.emplace();
  run_current_thread(sync().reconcile_radar_accounts(GoogleService::gmail));
  ASSERT_EQ(said->on_terminal().size(), 1u);
  EXPECT_TRUE(said->on_terminal()[0].starts_with("radar: account reconcile failed: radar prepare gmail account: "))
      << said->on_terminal()[0];
  said.reset();
  EXPECT_EQ(events, (std::vector<std::string>{R"(radar:accounts-changed {"service":"gmail"})"}));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM radar_messages"), "3");
  EXPECT_EQ(sql("SELECT account FROM radar_accounts WHERE service = 'gmail'"), "alice@example.com");
}

// The Gmail step of a pass whose account changes under it ends as an account change, however the
// change came; a refresh for the same account changes nothing.
TEST_F(RadarSyncPass, AnAccountChangeDuringTheGmailStepEndsItAsAChange) {
  const auto behind_the_store = [](std::function<void()> change) {
    return [change]() -> Task<void> {
      change();
      co_return;
    };
  };
  struct Case {
    const char* name;
    std::function<Task<void>()> change;
    bool changed;
  };
  const Case cases[] = {
      {"a refresh for the same account", [this] { return save_through_store("alice@example.com"); }, false},
      {"another account connected", [this] { return save_through_store("bob@example.com"); }, true},
      {"the token replaced behind the store",
       behind_the_store([this] { store_token(GoogleService::gmail, "bob@example.com"); }), true},
      {"the address in other letter case",
       behind_the_store([this] { store_token(GoogleService::gmail, "Alice@example.com"); }), true},
      {"the token removed", behind_the_store([this] { remove_token(GoogleService::gmail); }), true},
  };
  for (const Case& c : cases) {
    // Every pass a baseline, so that each fetches messages.
    exec("DELETE FROM radar_accounts; DELETE FROM radar_messages");
    store_token(GoogleService::gmail, "alice@example.com");
    during_fetch = c.change;
    const RadarSyncRan ran = pass();
    ASSERT_TRUE(ran.report) << c.name << ": " << ran.report.error().what();
    const json gmail = services_of(ran)[0];
    EXPECT_EQ(gmail["ok"], !c.changed) << c.name;
    EXPECT_EQ(gmail["error"], c.changed ? json("radar: Google account changed mid-sync: gmail") : json(nullptr)) << c.name;
    EXPECT_EQ(services_of(ran)[1]["ok"], true) << c.name << ": the calendar account stayed";
  }
  // An unreadable token at the final check fails the step with the read's own error.
  exec("DELETE FROM radar_accounts; DELETE FROM radar_messages");
  store_token(GoogleService::gmail, "alice@example.com");
  during_fetch = behind_the_store([this] { store_unreadable_token(GoogleService::gmail); });
  const RadarSyncRan unreadable = pass();
  ASSERT_TRUE(unreadable.report);
  EXPECT_TRUE(services_of(unreadable)[0]["error"].get<std::string>().starts_with("Invalid stored Google token for gmail"))
      << services_of(unreadable)[0]["error"];
}

TEST(RadarAccountCheck, SaysHowTheAccountChanged) {
  const std::string head = "radar: Google account changed mid-sync: gmail";
  const struct {
    std::optional<std::string> observed;
    std::uint64_t snapshot;
    std::optional<std::string> error;
  } cases[] = {
      {"ann@example.com", 3, std::nullopt},
      {"ann@example.com", 2, head + " account changed while syncing ann@example.com"},
      {std::nullopt, 2, head + " account changed while syncing ann@example.com"},
      {std::nullopt, 3, head + " was disconnected while syncing ann@example.com"},
      {"Ann@example.com", 3, head + " switched from ann@example.com to Ann@example.com"},
      {"ann@example.com ", 3, head + " switched from ann@example.com to ann@example.com "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account_change_error("gmail", "ann@example.com", c.observed, c.snapshot, 3), c.error)
        << c.observed.value_or("(none)") << " " << c.snapshot;
  }
}

// The stored history point moves only when a call leaves nothing over; otherwise the next pass lists
// the same range again and no message is skipped.
TEST(RadarHistoryPoint, MovesOnlyWhenNothingIsLeftOver) {
  using Point = std::optional<std::string>;
  const Point none;
  const struct {
    Point stored, history, profile;
    bool history_succeeded;
    std::uint32_t remaining;
    Point chosen;
  } cases[] = {
      {none, none, "p", false, 3, "p"},
      {"s", "h", "p", true, 3, "s"},
      {"s", none, "p", false, 1, "s"},
      {"s", none, "p", true, 0, "s"},
      {"s", "h", "p", true, 0, "h"},
      {none, none, "p", true, 0, "p"},
      {"s", "h", "p", false, 0, "p"},
      {"s", "h", none, false, 0, "h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_history_id(c.stored, c.history, c.profile, c.history_succeeded, c.remaining), c.chosen)
        << c.stored.value_or("-") << " " << c.history.value_or("-") << " " << c.profile.value_or("-") << " "
        << c.history_succeeded << " " << c.remaining;
  }
}
TEST_F(RadarSyncPass, GoogleCountsAsConnectedWithAReadableGmailOrCalendarToken) {
  EXPECT_TRUE(run_current_thread(radar_google_connected(sync())));
  store_unreadable_token(GoogleService::gmail);
  EXPECT_TRUE(run_current_thread(radar_google_connected(sync()))) << "the calendar token still counts";
  store_unreadable_token(GoogleService::calendar);
  EXPECT_FALSE(run_current_thread(radar_google_connected(sync())));
  store_token(GoogleService::gmail, "alice@example.com");
  remove_token(GoogleService::calendar);
  EXPECT_TRUE(run_current_thread(radar_google_connected(sync())));
  remove_token(GoogleService::gmail);
  EXPECT_FALSE(run_current_thread(radar_google_connected(sync())));
}


// A run row that cannot be finished still gives the report and its events; one that cannot be written
// stops the pass before it announces anything, and the slot is free again.
TEST_F(RadarSyncPass, ARunRowThatCannotBeWrittenOrFinishedIsSaidOnce) {
  exec("CREATE TRIGGER no_finish BEFORE UPDATE ON radar_sync_runs BEGIN SELECT RAISE(ABORT, 'finish refused'); END");
  ::testing::internal::CaptureStderr();
  RadarSyncRan ran = pass();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran.report) << ran.report.error().what();
  EXPECT_TRUE(ran.report->ok);
  EXPECT_NE(logged.find("radar::finish_sync_run failed: sqlite call: Error(\"finish refused\")"), std::string::npos) << logged;
  EXPECT_EQ(sql("SELECT finished_at FROM radar_sync_runs"), "null");
  ASSERT_EQ(events.size(), 2u);
  events.clear();
  exec("DROP TABLE radar_sync_runs");
  ran = pass();
  ASSERT_FALSE(ran.report);
  EXPECT_EQ(ran.report.error().what(), "radar insert run: sqlite call: Error(\"no such table: radar_sync_runs\")");
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(sync().radar_sync_running());
}
}  // namespace
}  // namespace tavrin::memory::radar
