// The to-do extraction pass over a seeded memory index with a scripted model: what it stores, what a
// second pass updates instead of duplicating, fulfilled and aged suggestions, failures and the budget.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "fakes/fake_chat_completion.hpp"
#include "integrations/google/service_generation.hpp"
#include "memory/radar/extraction/pass.hpp"
#include "memory/radar/extraction/rescore.hpp"
#include "memory/vault/raw_log.hpp"
#include "models/provider_store_support.hpp"
#include "models/routing/completion.hpp"
#include "support/manual_clock.hpp"
#include "vault_world.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

using nlohmann::json;
using Answer = std::expected<json, TodoModelError>;

constexpr std::int64_t kPassNow = 1'772'717'400'000;
constexpr std::int64_t kPassHour = 3'600'000;
constexpr std::int64_t kPassDay = 24 * kPassHour;

std::string pass_message(std::string_view id, std::string_view thread, std::string_view from, std::string_view body,
                    std::int64_t at, bool list_mail = false) {
  return "INSERT INTO radar_messages (id, thread_id, account, from_email, subject, body_text, internal_date, "
         "is_list_mail, content_hash, first_seen_at, last_seen_at) VALUES ('" +
         std::string(id) + "', '" + std::string(thread) + "', 'me@example.com', '" + std::string(from) + "', 'Re', '" +
         std::string(body) + "', " + std::to_string(at) + ", " + (list_mail ? "1" : "0") + ", 'h', 1, 1);";
}

class ExtractionPassRun : public testing::VaultWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_vault([](const json& p) { return p.dump(); }));
    app_handle_ = *vault().app;
    todos_listener_ = app_handle_->listen("radar:todos-changed", [this](const json& payload) {
      std::lock_guard lock(changes_mutex_);
      changes_.push_back(payload.dump());
    });
  }
  void TearDown() override {
    if (app_handle_) app_handle_->unlisten(todos_listener_);
    VaultWorld::TearDown();
  }

  void exec(std::string sql) {
    auto done = run_current_thread(db_->call([sql](database::Connection& c) { return c.exec(sql); }));
    ASSERT_TRUE(done) << done.error().what() << "\n" << sql;
  }
  std::string value(std::string sql) {
    return text("SELECT ifnull(CAST((" + sql + ") AS TEXT), 'null')");
  }

  // Answers by what the source says; a source it has no answer for gets "[]".
  ExtractionPassServices services(std::function<Task<Answer>(const std::string& source)> answer) {
    TodoModelServices model;
    model.complete = [answer](json body) -> Task<Answer> {
      co_return co_await answer(body["messages"][1]["content"].get<std::string>());
    };
    model.learning_profile = []() -> Task<Result<std::shared_ptr<const LearningProfile>>> {
      co_return std::make_shared<const LearningProfile>();
    };
    model.pause = [](std::chrono::milliseconds) -> Task<void> { co_return; };
    model.zone = *LocalZone::named("Europe/Berlin");
    model.clock = clock_;
    return ExtractionPassServices{.db = *db_, .raw_log_dir = raw_logs_dir(root()), .app = app_handle_,
                                  .analytics = [this](std::string name, json properties, const auto& /*started*/) {
                                    std::lock_guard lock(changes_mutex_);
                                    analytics_.push_back(name + " " + properties["count"].dump() + " " +
                                                         properties["reason"].get<std::string>());
                                  },
                                  .sources_enabled = {}, .epochs = [] { return AccountEpochs{}; }, .clock = clock_,
                                  .model = std::move(model), .wait_budget = {}};
  }
  Result<ExtractionSummary> pass(ExtractionPassServices s, std::chrono::milliseconds budget = std::chrono::minutes(10)) {
    return run_current_thread(extract_radar_todos(std::move(s), "m-1", budget, AccountEpochs{}));
  }

  std::shared_ptr<test::ManualClock> clock_ =
      std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(kPassNow));
  std::mutex changes_mutex_;
  std::vector<std::string> changes_;
  std::vector<std::string> analytics_;
  std::optional<platform::framework::AppHandle> app_handle_;
  std::uint64_t todos_listener_ = 0;
};

Task<Answer> pass_reply_by_content(const std::string& source) {
  std::string reply = "[]";
  if (source.find("send the deck") != std::string::npos) {
    reply = R"([{"type":"ask","title":"Send the deck","evidence":"send the deck","confidence":0.9,"person_email":"Nadia@Example.com"}])";
  } else if (source.find("Budget review") != std::string::npos) {
    reply = R"([{"type":"commitment","title":"Prepare the budget","evidence":"Budget review","confidence":0.8}])";
  } else if (source.find("paid the invoice") != std::string::npos) {
    reply = R"([{"type":"ask","title":"Pay the invoice","evidence":"paid the invoice","fulfilled":true,"confidence":0.9}])";
  }
  co_return json{{"role", "assistant"}, {"content", reply}};
}

TEST_F(ExtractionPassRun, StoresSuggestionsSkipsExpiresAndASecondPassUpdates) {
  exec(pass_message("m1", "t1", "nadia@example.com", "Could you send the deck?", kPassNow - kPassHour));
  exec(pass_message("n1", "t2", "news@list.example", "This week in gardening", kPassNow - 2 * kPassHour, true));
  exec(pass_message("p1", "t3", "bob@example.com", "I paid the invoice yesterday", kPassNow - 3 * kPassHour));
  exec("INSERT INTO radar_events (id, calendar_id, account, summary, start_ms, end_ms, content_hash, first_seen_at, "
       "last_seen_at) VALUES ('e1', 'c', 'me@example.com', 'Budget review', " +
       std::to_string(kPassNow + kPassDay) + ", " + std::to_string(kPassNow + kPassDay + kPassHour) + ", 'eh', 1, 1);");
  exec("INSERT INTO radar_todos (id, title, kind, status, thread_id, created_at, updated_at) VALUES ('open', 'Pay "
       "the invoice', 'ask', 'suggested', 't3', " + std::to_string(kPassNow - kPassDay) + ", " + std::to_string(kPassNow - kPassDay) +
       "), ('old', 'Old ask', 'ask', 'suggested', NULL, " + std::to_string(kPassNow - 8 * kPassDay) + ", 1);");

  auto first = pass(services(pass_reply_by_content));
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(extraction_summary_json(*first).dump(),
            R"({"expired":1,"fulfilledExpired":1,"failed":0,"processed":4,"skipped":1,"added":2,"updated":1,)"
            R"("pending":0,"error":null})");
  EXPECT_EQ(value("SELECT group_concat(dedup_key || '=' || source_kind || ':' || source_id, ';') FROM (SELECT * FROM "
                  "radar_todos WHERE status = 'suggested' ORDER BY dedup_key)"),
            "ask|send the deck|nadia@example.com|=message:m1;commitment|prepare the budget||=event:e1");
  EXPECT_EQ(value("SELECT person_email FROM radar_todos WHERE title = 'Send the deck'"), "nadia@example.com");
  EXPECT_EQ(value("SELECT group_concat(id || '=' || status, ';') FROM (SELECT * FROM radar_todos WHERE id IN ('open', "
                  "'old') ORDER BY id)"),
            "old=expired;open=expired");
  EXPECT_EQ(value("SELECT reason FROM radar_todo_feedback WHERE todo_id = 'open'"), "fulfilled");
  EXPECT_EQ(value("SELECT group_concat(source_id || ':' || ifnull(skipped_reason, '-') || ':' || ifnull(model, '-') || "
                  "':' || ifnull(prompt_version, '-'), ';') FROM (SELECT * FROM radar_todo_sources ORDER BY source_id)"),
            "e1:-:m-1:2;t1:-:m-1:2;t2:list_mail:-:-;t3:-:m-1:2");
  EXPECT_EQ(value("SELECT value FROM radar_meta WHERE key = 'todos.last_extract_at'"), std::to_string(kPassNow));
  EXPECT_EQ(value("SELECT value FROM radar_meta WHERE key = 'todos.last_extract_error'"), "null");
  EXPECT_EQ(value("SELECT value FROM radar_meta WHERE key = 'todos.pending_sources'"), R"({"events":0,"threads":0})");
  {
    std::lock_guard lock(changes_mutex_);
    EXPECT_EQ(changes_, std::vector<std::string>{R"({"added":2,"updated":2})"});
    EXPECT_NE(std::find(analytics_.begin(), analytics_.end(), "radar_items_expired 1 age"), analytics_.end());
    EXPECT_NE(std::find(analytics_.begin(), analytics_.end(), "radar_items_expired 1 fulfilled"), analytics_.end());
  }

  // A new message in the thread changes its content: the same to-do is refreshed, not added again.
  clock_->advance(std::chrono::hours(1));
  exec(pass_message("m2", "t1", "nadia@example.com", "Reminder: please send the deck", kPassNow + kPassHour / 2));
  auto second = pass(services(pass_reply_by_content));
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(second->processed, 1u);
  EXPECT_EQ(second->added, 0u);
  EXPECT_EQ(second->updated, 1u);
  EXPECT_EQ(value("SELECT count(*) FROM radar_todos WHERE title = 'Send the deck'"), "1");
  EXPECT_EQ(value("SELECT updated_at FROM radar_todos WHERE title = 'Send the deck'"), std::to_string(kPassNow + kPassHour));
}

TEST_F(ExtractionPassRun, AFailedSourceIsRecordedAndTheBudgetLeavesTheRestPending) {
  exec(pass_message("m1", "t1", "nadia@example.com", "Could you send the deck?", kPassNow - kPassHour));
  auto failing = services([](const std::string&) -> Task<Answer> {
    co_return std::unexpected(TodoModelError{400, "bad request", false});
  });
  auto failed = pass(std::move(failing));
  ASSERT_TRUE(failed) << failed.error().what();
  EXPECT_EQ(failed->failed, 1u);
  EXPECT_EQ(failed->processed, 1u);
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(value("SELECT error FROM radar_todo_sources WHERE source_id = 't1'"), *failed->error);
  EXPECT_EQ(value("SELECT value FROM radar_meta WHERE key = 'todos.last_extract_error'"), *failed->error);
  EXPECT_EQ(value("SELECT prompt_version FROM radar_todo_sources WHERE source_id = 't1'"), "2");

  // A new thread whose model call never answers: the budget ends the wait and the thread stays pending.
  exec(pass_message("q1", "t9", "ola@example.com", "Can you review the plan?", kPassNow - kPassHour));
  auto hanging = services([](const std::string&) -> Task<Answer> {
    co_await sleep_for(std::chrono::hours(1));
    co_return json{{"role", "assistant"}, {"content", "[]"}};
  });
  hanging.wait_budget = [](std::chrono::milliseconds) -> Task<void> { co_return; };
  auto stopped = pass(std::move(hanging), std::chrono::milliseconds(600'900));
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ(stopped->error, "radar to-do extraction stopped at its 600-second run budget");
  EXPECT_EQ(stopped->processed, 0u);
  EXPECT_EQ(stopped->pending, 1u);
  EXPECT_EQ(value("SELECT count(*) FROM radar_todo_sources WHERE source_id = 't9'"), "0");
  EXPECT_EQ(budget_message(std::chrono::milliseconds(0)), "radar to-do extraction stopped at its 1-second run budget");

  // A model call that throws fails its own source at once; the pass does not wait out its budget for it
  // (the budget's timer is the real one here: it only ever loses the race).
  exec(pass_message("x1", "t7", "eve@example.com", "Could you sign the form?", kPassNow - kPassHour));
  auto throwing = services([](const std::string& source) -> Task<Answer> {
    if (source.find("sign the form") != std::string::npos) throw std::runtime_error("reply reader broke");
    co_return json{{"role", "assistant"}, {"content", "[]"}};
  });
  auto thrown = pass(std::move(throwing));
  ASSERT_TRUE(thrown) << thrown.error().what();
  EXPECT_EQ(thrown->failed, 1u);
  EXPECT_NE(thrown->error.value_or("").find("reply reader broke"), std::string::npos) << thrown->error.value_or("");
  EXPECT_EQ(value("SELECT error FROM radar_todo_sources WHERE source_id = 't7'"), "reply reader broke");
}

TEST_F(ExtractionPassRun, AnAccountChangeBeforeTheSelectionWritesNothing) {
  exec(pass_message("m1", "t1", "nadia@example.com", "Could you send the deck?", kPassNow - kPassHour));
  auto moved = services(pass_reply_by_content);
  moved.epochs = [] { return AccountEpochs{1, 0}; };
  auto result = pass(std::move(moved));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), kAccountChangedMidPass);
  EXPECT_EQ(value("SELECT count(*) FROM radar_todo_sources"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM radar_meta WHERE key LIKE 'todos.last_extract%'"), "0");
}

// The account switches once the first source is stored (the fulfilled expiry's analytics fire right after
// its commit): the second source's store rolls back, the pass fails and the finish writes no metadata.
TEST_F(ExtractionPassRun, AnAccountSwitchMidLoopKeepsEarlierSourcesAndWritesNoMetadata) {
  exec(pass_message("p1", "t3", "bob@example.com", "I paid the invoice yesterday", kPassNow - kPassHour));
  exec(pass_message("m1", "t1", "nadia@example.com", "Could you send the deck?", kPassNow - 2 * kPassHour));
  exec("INSERT INTO radar_todos (id, title, kind, status, thread_id, created_at, updated_at) VALUES ('open', 'Pay "
       "the invoice', 'ask', 'suggested', 't3', " + std::to_string(kPassNow - kPassDay) + ", " +
       std::to_string(kPassNow - kPassDay) + ");");
  auto epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  AsyncEvent first_stored;
  auto s = services([first_stored](const std::string& source) -> Task<Answer> {
    if (source.find("send the deck") != std::string::npos) {
      if (Status woke = co_await first_stored.wait(); !woke) co_return std::unexpected(TodoModelError{0, "cancelled", false});
    }
    co_return co_await pass_reply_by_content(source);
  });
  s.epochs = [epoch] { return AccountEpochs{epoch->load(), 0}; };
  s.analytics = [epoch, first_stored](std::string, json, const auto&) {
    epoch->store(1);
    first_stored.set();
  };
  auto result = pass(std::move(s));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), kAccountChangedMidPass);
  EXPECT_EQ(value("SELECT group_concat(source_id) FROM radar_todo_sources"), "t3");
  EXPECT_EQ(value("SELECT status FROM radar_todos WHERE id = 'open'"), "expired");
  EXPECT_EQ(value("SELECT count(*) FROM radar_todos WHERE title = 'Send the deck'"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM radar_meta WHERE key IN ('todos.last_extract_at', 'todos.last_extract_error', "
                  "'todos.pending_sources')"),
            "0");
  std::lock_guard lock(changes_mutex_);
  EXPECT_TRUE(changes_.empty());
}

// More changed threads than a pass sends: the 40 with the newest mail go to the model, the rest stay
// pending and are the next pass's.
TEST_F(ExtractionPassRun, FortyThreadsAPassNewestFirstAndTheRestNext) {
  std::string seed;
  for (int i = 0; i < 45; ++i) {
    const std::string n = std::to_string(i);
    seed += pass_message("m" + n, "t" + n, "bob@example.com", "Note number " + n + " here", kPassNow - (i + 1) * 60'000);
  }
  exec(seed);
  auto sent = std::make_shared<std::pair<std::mutex, std::set<int>>>();
  auto s = services([sent](const std::string& source) -> Task<Answer> {
    const std::size_t at = source.find("Note number ");
    if (at != std::string::npos) {
      std::lock_guard lock(sent->first);
      sent->second.insert(std::stoi(source.substr(at + 12)));
    }
    co_return co_await pass_reply_by_content(source);
  });
  auto first = pass(s);
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->processed, 40u);
  EXPECT_EQ(first->pending, 5u);
  std::set<int> newest;
  for (int i = 0; i < 40; ++i) newest.insert(i);
  {
    std::lock_guard lock(sent->first);
    EXPECT_EQ(sent->second, newest);
    sent->second.clear();
  }
  EXPECT_EQ(value("SELECT value FROM radar_meta WHERE key = 'todos.pending_sources'"), R"({"events":0,"threads":5})");

  auto second = pass(s);
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(second->processed, 5u);
  EXPECT_EQ(second->pending, 0u);
  std::lock_guard lock(sent->first);
  EXPECT_EQ(sent->second, (std::set<int>{40, 41, 42, 43, 44}));
}

// Gmail switched off: threads are neither sent, skipped nor counted, events still are; the stored
// recount covers every candidate while the pass's pending counts only the services switched on.
TEST_F(ExtractionPassRun, ASwitchedOffServiceIsNeitherSelectedNorCounted) {
  exec(pass_message("m1", "t1", "nadia@example.com", "Could you send the deck?", kPassNow - kPassHour));
  exec(pass_message("n1", "t2", "news@list.example", "This week in gardening", kPassNow - 2 * kPassHour, true));
  exec("INSERT INTO radar_events (id, calendar_id, account, summary, start_ms, end_ms, content_hash, first_seen_at, "
       "last_seen_at) VALUES ('e1', 'c', 'me@example.com', 'Budget review', " +
       std::to_string(kPassNow + kPassDay) + ", " + std::to_string(kPassNow + kPassDay + kPassHour) + ", 'eh', 1, 1);");
  auto s = services(pass_reply_by_content);
  s.sources_enabled = []() -> Task<std::array<bool, 2>> { co_return std::array<bool, 2>{false, true}; };
  auto result = pass(std::move(s));
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_EQ(extraction_summary_json(*result).dump(),
            R"({"expired":0,"fulfilledExpired":0,"failed":0,"processed":1,"skipped":0,"added":1,"updated":0,)"
            R"("pending":0,"error":null})");
  EXPECT_EQ(value("SELECT group_concat(source_id) FROM radar_todo_sources"), "e1");
  EXPECT_EQ(value("SELECT value FROM radar_meta WHERE key = 'todos.pending_sources'"), R"({"events":0,"threads":2})");
}

// The program's road: the routing decision of a provider registry and its completion, to an
// OpenAI-compatible provider on loopback that is busy once; the run around the pass says the list changed.
TEST_F(ExtractionPassRun, ARunThroughTheGatewayRoadReachesALoopbackProviderAndStoresItsSuggestion) {
  exec(pass_message("m1", "t1", "nadia@example.com", "Could you send the deck by Friday?", kPassNow - kPassHour));
  auto served = std::make_shared<std::atomic<int>>(0);
  tavrin::test::FakeHttpServer provider;
  provider.on("POST", "/v1/chat/completions", [served](const tavrin::test::RecordedRequest& request) {
    if (++*served == 1) return tavrin::test::FakeReply{.status = 503, .body = R"({"error":{"message":"busy"}})"};
    return tavrin::test::chat_completion_reply(
        request, R"([{"type":"ask","title":"Send Nadia the deck","person":"Nadia","person_email":"nadia@example.com",)"
                 R"("date":null,"confidence":0.9,"evidence":"send the deck by Friday"}])");
  });
  models::providers::test_support::MemoryProviderStore registry;
  ASSERT_TRUE(run_current_thread(registry.registry().upsert({.id = "acme", .display_name = "Acme",
                                                             .base_url = provider.url("/v1"), .api_key = "sk-acme",
                                                             .models = {"up-model"}})));

  ExtractionPassServices pass_services = services(pass_reply_by_content);
  // The program's road on the test's registry (not owned: it outlives the run), with an app database that
  // is not open (no usage row): the road's records are copied and dropped on every call.
  pass_services.model.complete = in_process_todo_completion(models::routing::CompletionRoad{
      .providers = std::shared_ptr<models::providers::ProviderStore>(std::shared_ptr<void>(), &registry.registry()),
      .usage_database =
          database::app::app_database_source(std::make_shared<const database::app::OpenedAppDatabase>())});
  std::vector<std::chrono::milliseconds> pauses;
  pass_services.model.pause = [&pauses](std::chrono::milliseconds d) -> Task<void> {
    pauses.push_back(d);
    co_return;
  };
  Runtime runtime;
  runtime.start(1);
  TodoExtraction extraction(
      runtime.executor(),
      TodoExtractionServices{.app = app_handle_,
                             .analytics = {},
                             .google_connected = []() -> Task<bool> { co_return true; },
                             .wait_for_google_services = {},
                             .default_target = []() -> Task<std::optional<std::string>> { co_return " acme:up-model "; },
                             .pass = [&pass_services](std::string model, AccountEpochs epochs) {
                               return extract_radar_todos(pass_services, std::move(model), std::chrono::minutes(10),
                                                          epochs);
                             },
                             .epochs = [] { return AccountEpochs{}; },
                             .clock = clock_,
                             .timings = {}});
  auto ran = run_current_thread(extraction.run_todo_extraction("manual", AccountEpochs{}));
  ASSERT_TRUE(ran) << ran.error().what();
  EXPECT_EQ(extraction_summary_json(*ran).dump(),
            R"({"expired":0,"fulfilledExpired":0,"failed":0,"processed":1,"skipped":0,"added":1,"updated":0,)"
            R"("pending":0,"error":null})");

  // Busy once: the same request again after the pause.
  ASSERT_EQ(provider.requests().size(), 2u);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  EXPECT_EQ(provider.requests()[0].body, provider.requests()[1].body);
  const json sent = json::parse(provider.requests()[1].body);
  EXPECT_EQ(sent["model"], "up-model");
  EXPECT_EQ(sent["messages"][0]["content"].get<std::string>().size(), 3'266u);
  EXPECT_TRUE(sent["messages"][1]["content"].get<std::string>().starts_with("<source>\nToday: ")) << sent.dump();
  EXPECT_NE(sent["messages"][1]["content"].get<std::string>().find("Could you send the deck by Friday?"),
            std::string::npos);
  EXPECT_EQ(sent["messages"].size(), 2u);

  EXPECT_EQ(value("SELECT title || '|' || status || '|' || dedup_key || '|' || person_email FROM radar_todos"),
            "Send Nadia the deck|suggested|ask|send nadia the deck|nadia@example.com||nadia@example.com");
  EXPECT_EQ(value("SELECT model || '|' || raw_json FROM radar_todo_sources WHERE source_id = 't1'"),
            R"(acme:up-model|[{"confidence":0.9,"date":null,"evidence":"send the deck by Friday","person":"Nadia",)"
            R"("person_email":"nadia@example.com","title":"Send Nadia the deck","type":"ask"}])");
  // A run whose caller saw other epochs runs no pass and says nothing.
  auto moved = run_current_thread(extraction.run_todo_extraction("manual", AccountEpochs{1, 0}));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().what(), kAccountChangedMidPass);
  EXPECT_EQ(provider.requests().size(), 2u);
  runtime.stop();
  std::lock_guard lock(changes_mutex_);
  // The pass's own counts, then the run's after every pass.
  EXPECT_EQ(changes_, (std::vector<std::string>{R"({"added":1,"updated":0})", R"({"added":0,"updated":0})"}));
}

// The Google account is switched while a re-score runs: the re-score reads the time after its analytics
// context began, so the switch lands in between.
class AccountSwitchingClock final : public tavrin::Clock {
 public:
  explicit AccountSwitchingClock(std::shared_ptr<integrations::google::GoogleServiceGenerations> accounts)
      : accounts_(std::move(accounts)) {}
  SystemTime system_now() const override {
    accounts_->bump(integrations::google::GoogleService::gmail);
    return test::ManualClock::at_unix_millis(kPassNow);
  }
  MonotonicTime monotonic_now() const override { return MonotonicTime{}; }

 private:
  std::shared_ptr<integrations::google::GoogleServiceGenerations> accounts_;
};

TEST_F(ExtractionPassRun, ARescoreAlwaysAnnouncesAndReportsExpiriesOnlyUnderTheSameAccount) {
  for (int i = 0; i < 3; ++i) {
    exec("INSERT INTO radar_todo_feedback (todo_id, action, reason, title, kind, source_kind, sender_email, at) VALUES "
         "('r', 'dismiss', 'not_a_task', 'T', 'ask', 'message', 'neg@x.com', " + std::to_string(kPassNow - kPassHour) + ")");
  }
  auto suggestion = [this](std::string_view id, std::string_view person, std::string_view confidence) {
    exec("INSERT INTO radar_todos (id, title, kind, status, person_email, confidence, created_at, updated_at) VALUES ('" +
         std::string(id) + "', 'T', 'ask', 'suggested', '" + std::string(person) + "', " + std::string(confidence) +
         ", 1, 1)");
  };
  suggestion("low", "neg@x.com", "0.45");
  suggestion("kept", "pos@y.com", "0.7");
  auto accounts = std::make_shared<integrations::google::GoogleServiceGenerations>();
  todos::AnalyticsSink sink([this](std::string name, json properties, const auto& /*started*/) {
    std::lock_guard lock(changes_mutex_);
    analytics_.push_back(name + " " + properties["count"].dump() + " " + properties["reason"].get<std::string>());
  }, accounts);
  RescoreServices services{.db = *db_, .app = app_handle_, .analytics = sink, .clock = clock_};

  run_current_thread(rescore_todo_suggestions(services, 0, 1));
  EXPECT_EQ(value("SELECT group_concat(id || '=' || status, ';') FROM (SELECT * FROM radar_todos ORDER BY id)"),
            "kept=suggested;low=expired");
  {
    std::lock_guard lock(changes_mutex_);
    EXPECT_EQ(changes_, std::vector<std::string>{R"({"added":0,"updated":3})"});
    EXPECT_EQ(analytics_, std::vector<std::string>{"radar_items_expired 1 learned"});
  }

  // Switched mid-run: the expiry happens, its analytics is dropped, the interface still hears of it.
  suggestion("late", "neg@x.com", "0.5");
  services.clock = std::make_shared<AccountSwitchingClock>(accounts);
  run_current_thread(rescore_todo_suggestions(services, 1, 0));
  EXPECT_EQ(value("SELECT status FROM radar_todos WHERE id = 'late'"), "expired");
  {
    std::lock_guard lock(changes_mutex_);
    EXPECT_EQ(changes_.back(), R"({"added":1,"updated":1})");
    EXPECT_EQ(analytics_.size(), 1u);
  }

  // A profile that cannot be read is logged; the interface gets the caller's own counts.
  services.clock = clock_;
  exec("DROP TABLE radar_todo_feedback");
  ::testing::internal::CaptureStderr();
  run_current_thread(rescore_todo_suggestions(services, 2, 5));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(logged.starts_with("radar to-do rescore: ")) << logged;
  std::lock_guard lock(changes_mutex_);
  EXPECT_EQ(changes_.back(), R"({"added":2,"updated":5})");
  EXPECT_EQ(changes_.size(), 3u);
  EXPECT_EQ(analytics_.size(), 1u);
}

}  // namespace
}  // namespace tavrin::memory::radar::extraction
