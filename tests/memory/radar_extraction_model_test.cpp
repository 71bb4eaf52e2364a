// The to-do model call of one source and the guarded extraction run, with a scripted completion, a
// recorded pause and a manual clock.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

#include "memory/radar/extraction/model_call.hpp"
#include "memory/radar/extraction/prompt.hpp"
#include "memory/radar/extraction/run.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

using nlohmann::json;
using Answer = std::expected<json, TodoModelError>;

constexpr std::int64_t kModelNow = 1'772'717'400'000;  // 2026-03-05 14:30 in Berlin

Answer reply(std::string content) { return json{{"role", "assistant"}, {"content", std::move(content)}}; }
Answer failure(std::optional<int> status, std::string text, bool unconfirmed = false) {
  return std::unexpected(TodoModelError{status, std::move(text), unconfirmed});
}

const std::string kGood = R"([{"type":"ask","title":"Send the deck","evidence":"please send the deck"}])";

// Answers the scripted replies in order and keeps every body it was sent.
struct ScriptedModel {
  std::deque<Answer> answers;
  std::vector<json> bodies = {};
  std::vector<std::chrono::milliseconds> pauses = {};

  TodoModelServices services() {
    TodoModelServices s;
    s.complete = [this](json body) -> Task<Answer> {
      bodies.push_back(std::move(body));
      Answer next = answers.empty() ? reply("[]") : std::move(answers.front());
      if (!answers.empty()) answers.pop_front();
      co_return next;
    };
    s.pause = [this](std::chrono::milliseconds d) -> Task<void> {
      pauses.push_back(d);
      co_return;
    };
    s.zone = *LocalZone::named("Europe/Berlin");
    s.clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(kModelNow));
    return s;
  }
};

ExtractionSource thread_source() {
  ExtractionSource source{.kind = "thread", .id = "t1", .content_hash = "h", .messages = {}, .event = std::nullopt};
  source.messages.push_back({.id = "m1",
                             .thread_id = "t1",
                             .account = "me@example.com",
                             .from_email = "Nadia@Example.com",
                             .from_name = "Nadia",
                             .to_json = "[]",
                             .subject = "Deck",
                             .snippet = "",
                             .body_text = "Please send the deck",
                             .internal_date = kModelNow,
                             .is_from_me = false});
  return source;
}

TEST(TodoModelCall, TheRequestCarriesThePromptAndTheSource) {
  EXPECT_EQ(todo_extraction_prompt().size(), 3'266u);
  ScriptedModel model{.answers = {reply("```json\n" + kGood + "\n```")}};
  SourceOutcome outcome = run_current_thread(extract_one_source(model.services(), thread_source(), "tavrin:auto"));
  ASSERT_FALSE(outcome.failed) << outcome.error.value_or("");
  ASSERT_EQ(model.bodies.size(), 1u);
  const json& body = model.bodies[0];
  EXPECT_TRUE(body.dump().starts_with(R"({"max_tokens":4000,"messages":[{"content")")) << body.dump();
  EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", todo_extraction_prompt()}}));
  EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().starts_with("<source>\nToday: 2026-03-05\nUser email: "));
  EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().ends_with("Please send the deck\n</source>"));
  EXPECT_EQ(body["model"], "tavrin:auto");
  EXPECT_EQ(body["reasoning_effort"], "low");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["temperature"].dump(), "0");
  ASSERT_EQ(outcome.parsed->candidates.size(), 1u);
  EXPECT_EQ(outcome.parsed->raw_json,
            R"([{"evidence":"please send the deck","title":"Send the deck","type":"ask"}])");
}

TEST(TodoModelCall, RetriesReasksAndFailures) {
  struct Case {
    const char* name;
    std::deque<Answer> answers;
    std::size_t calls;
    std::size_t pauses;
    bool failed;
    std::string error;  // prefix
    std::optional<std::string> raw;
    bool reasked;
  };
  const std::string multibyte(2'500, 'x');
  const Case cases[] = {
      {"503 then good", {failure(503, "busy"), reply(kGood)}, 2, 1, false, "", std::nullopt, false},
      {"401 then good", {failure(401, "expired"), reply(kGood)}, 2, 1, false, "", std::nullopt, false},
      {"routing timed out", {failure(std::nullopt, "upstream timed out"), reply(kGood)}, 2, 1, false, "", std::nullopt, false},
      {"no data for", {failure(std::nullopt, "no data for model"), reply(kGood)}, 2, 1, false, "", std::nullopt, false},
      {"503 twice", {failure(503, "busy"), failure(503, "busy")}, 2, 1, true, "radar to-do model: busy", std::nullopt, false},
      {"unconfirmed 5xx", {failure(502, "Cloud request unconfirmed.", true)}, 1, 0, true, "radar to-do model: ", std::nullopt, false},
      {"400 never", {failure(400, "bad")}, 1, 0, true, "radar to-do model: bad", std::nullopt, false},
      {"no content, reask", {json{{"role", "assistant"}}, reply(kGood)}, 2, 0, false, "", std::nullopt, true},
      {"reask 503 not retried", {reply("prose"), failure(503, "busy")}, 2, 0, true, "radar to-do model: busy", "prose", true},
      {"two bad replies", {reply("prose"), reply(multibyte)}, 2, 0, true, std::string(kNoJsonArray),
       std::string(2'000, 'x'), true},
  };
  for (const Case& c : cases) {
    ScriptedModel model{.answers = c.answers};
    SourceOutcome outcome = run_current_thread(extract_one_source(model.services(), thread_source(), "m"));
    EXPECT_EQ(model.bodies.size(), c.calls) << c.name;
    EXPECT_EQ(model.pauses, std::vector<std::chrono::milliseconds>(c.pauses, std::chrono::milliseconds(1'000)))
        << c.name;
    EXPECT_EQ(outcome.failed, c.failed) << c.name;
    if (c.failed) {
      EXPECT_TRUE(outcome.error.value_or("").starts_with(c.error)) << c.name << ": " << outcome.error.value_or("");
    }
    EXPECT_EQ(outcome.raw_reply, c.raw) << c.name;
    EXPECT_EQ(model.bodies.back()["messages"].size() == 3 &&
                  model.bodies.back()["messages"][2]["content"] == "Reply with only the JSON array.",
              c.reasked)
        << c.name;
  }
}

TEST(TodoModelCall, TheTimeLimitIsNeverRetried) {
  ScriptedModel model;
  TodoModelServices services = model.services();
  AsyncEvent never;
  services.complete = [&](json) -> Task<Answer> {
    model.bodies.push_back(json());
    (void)co_await never.wait();
    co_return reply(kGood);
  };
  services.timings.model_limit = std::chrono::milliseconds(5);
  SourceOutcome outcome = run_current_thread(extract_one_source(services, thread_source(), "m"));
  EXPECT_EQ(model.bodies.size(), 1u);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.error, "radar to-do extraction timed out after 0 seconds");
}

TEST(TodoModelCall, ANormalSenderTurnsTheLearnedGuidanceOff) {
  LearningProfile profile;
  profile.accepted_total = 1;
  profile.accepted_examples.push_back({"ask", "Reply", std::nullopt});
  for (bool normal : {false, true}) {
    if (normal) profile.normal.insert("nadia@example.com");
    ScriptedModel model{.answers = {reply(kGood)}};
    TodoModelServices services = model.services();
    services.learning_profile = [&]() -> Task<Result<std::shared_ptr<const LearningProfile>>> {
      co_return std::make_shared<const LearningProfile>(profile);
    };
    (void)run_current_thread(extract_one_source(services, thread_source(), "m"));
    const std::string system = model.bodies.at(0)["messages"][0]["content"];
    EXPECT_EQ(system == std::string(todo_extraction_prompt()) + "\n\nWhat this user treats as a to-do:\nAccepted: [ask] \"Reply\"",
              !normal);
    EXPECT_EQ(system == todo_extraction_prompt(), normal);
  }
}

TEST(TodoModelCall, EachRequestFetchesTheGuidanceAndAnUnreadableProfileSendsNone) {
  ScriptedModel model{.answers = {reply("prose"), reply(kGood)}};
  TodoModelServices services = model.services();
  int lookups = 0;
  services.learning_profile = [&]() -> Task<Result<std::shared_ptr<const LearningProfile>>> {
    ++lookups;
    co_return std::unexpected(Error("sqlite call: database is locked"));
  };
  ::testing::internal::CaptureStderr();
  SourceOutcome outcome = run_current_thread(extract_one_source(services, thread_source(), "m"));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(outcome.failed) << outcome.error.value_or("");
  EXPECT_EQ(lookups, 2);
  EXPECT_NE(logged.find("radar prompt learning unavailable: sqlite call: database is locked\n"), std::string::npos)
      << logged;
  ASSERT_EQ(model.bodies.size(), 2u);
  for (const json& body : model.bodies) EXPECT_EQ(body["messages"][0]["content"], todo_extraction_prompt());
}

TEST(TodoModelCall, EventParticipants) {
  ExtractionSource event{.kind = "event", .id = "e", .content_hash = "h", .messages = {}, .event = ExtractionEvent{}};
  event.event->organizer_json = R"(["o@example.com","O"])";
  event.event->attendees_json = R"([{"email":"a@example.com"},"b@example.com"])";
  EXPECT_EQ(source_participants(event), std::vector<std::string>{"a@example.com"});
  event.event->organizer_json = std::nullopt;
  event.event->attendees_json = "[{} trailing";
  EXPECT_TRUE(source_participants(event).empty());
}

// A run over a counting pass, with the epochs and the Google connection in the test's hands.
struct RunWorld {
  AccountEpochs epochs{1, 1};
  bool connected = false;
  int passes = 0;
  std::vector<json> analytics;
  std::optional<std::string> target;
  std::optional<Result<ExtractionSummary>> reply;  // what the pass answers; unset: the busy summary below

  TodoExtractionServices services() {
    TodoExtractionServices s;
    s.analytics = [this](std::string name, json properties, const auto& /*started*/) {
      properties.erase("operation_id");
      properties.erase("duration_ms");
      analytics.push_back({{"event", std::move(name)}, {"properties", std::move(properties)}});
    };
    s.google_connected = [this]() -> Task<bool> { co_return connected; };
    s.default_target = [this]() -> Task<std::optional<std::string>> { co_return target; };
    s.epochs = [this] { return epochs; };
    s.pass = [this](std::string model, AccountEpochs) -> Task<Result<ExtractionSummary>> {
      ++passes;
      if (reply) co_return *reply;
      co_return ExtractionSummary{.failed = 1, .processed = 2, .updated = 1, .error = "busy " + model};
    };
    return s;
  }
};

TEST(TodoExtractionRun, NoConnectionAccountChangeAndReport) {
  RunWorld world;
  Runtime runtime;
  runtime.start(1);
  TodoExtraction extraction(runtime.executor(), world.services());
  auto zero = run_current_thread(extraction.run_todo_extraction("manual", world.epochs));
  ASSERT_TRUE(zero);
  EXPECT_EQ(extraction_summary_json(*zero).dump(),
            R"({"expired":0,"fulfilledExpired":0,"failed":0,"processed":0,"skipped":0,"added":0,"updated":0,"pending":0,"error":null})");
  EXPECT_TRUE(world.analytics.empty());

  auto changed = run_current_thread(extraction.run_todo_extraction("manual", {0, 1}));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().what(), kAccountChangedMidPass);
  ASSERT_EQ(world.analytics.size(), 1u);
  EXPECT_EQ(world.analytics[0]["properties"]["failure_type"], "account_changed");
  EXPECT_EQ(world.passes, 0);

  world.connected = true;
  world.target = "  ";
  world.analytics.clear();
  auto ran = run_current_thread(extraction.run_todo_extraction("manual", world.epochs));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->error, "busy tavrin:auto");
  EXPECT_EQ(world.analytics, (std::vector<json>{{{"event", "radar_check_completed"},
                                                 {"properties",
                                                  {{"actor", "system"}, {"stage", "extraction"}, {"trigger", "manual"},
                                                   {"outcome", "partial"}, {"failure_type", "unknown"},
                                                   {"added", 0}, {"updated", 1}, {"processed", 2}, {"skipped", 0},
                                                   {"pending", 0}, {"expired", 0}, {"fulfilled_expired", 0}}}}}));
}

// The report's outcome follows the summary: an error with no source that succeeded is a failure, one
// with some is partial; without an error, sources left pending make it partial.
TEST(TodoExtractionRun, TheOutcomeAndCountsFollowTheSummary) {
  struct Case {
    const char* name;
    Result<ExtractionSummary> reply;
    json properties;
  };
  const std::vector<Case> cases = {
      {"every source failed or skipped", ExtractionSummary{.failed = 1, .processed = 2, .skipped = 1, .error = "x"},
       {{"outcome", "failure"}, {"failure_type", "unknown"}, {"processed", 2}, {"skipped", 1}}},
      {"nothing pending", ExtractionSummary{.processed = 1, .added = 1, .error = std::nullopt}, {{"outcome", "success"}, {"added", 1}, {"processed", 1}}},
      {"sources pending", ExtractionSummary{.pending = 3, .error = std::nullopt}, {{"outcome", "partial"}, {"pending", 3}}},
      {"fulfilled expiries beyond the updates", ExtractionSummary{.expired = 3, .fulfilled_expired = 3, .updated = 1, .error = std::nullopt},
       {{"outcome", "success"}, {"expired", 3}, {"fulfilled_expired", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunWorld world;
    world.connected = true;
    world.reply = c.reply;
    Runtime runtime;
    runtime.start(1);
    TodoExtraction extraction(runtime.executor(), world.services());
    auto ran = run_current_thread(extraction.run_todo_extraction("after_sync", world.epochs));
    runtime.stop();
    ASSERT_TRUE(ran);
    json expected = {{"actor", "system"}, {"stage", "extraction"}, {"trigger", "after_sync"},
                     {"failure_type", nullptr}, {"added", 0}, {"updated", 0}, {"processed", 0}, {"skipped", 0},
                     {"pending", 0}, {"expired", 0}, {"fulfilled_expired", 0}};
    expected.update(c.properties);
    ASSERT_EQ(world.analytics.size(), 1u);
    EXPECT_EQ(world.analytics[0]["properties"], expected);
  }

  RunWorld world;
  world.connected = true;
  world.reply = std::unexpected(Error("sqlite call: disk I/O error"));
  Runtime runtime;
  runtime.start(1);
  TodoExtraction extraction(runtime.executor(), world.services());
  auto failed = run_current_thread(extraction.run_todo_extraction("manual", world.epochs));
  runtime.stop();
  ASSERT_FALSE(failed);
  ASSERT_EQ(world.analytics.size(), 1u);
  EXPECT_EQ(world.analytics[0]["properties"],
            (json{{"actor", "system"}, {"stage", "extraction"}, {"trigger", "manual"}, {"outcome", "failure"},
                  {"failure_type", "unknown"}}));
}

TEST(TodoExtractionRun, AClosedSlotSchedulesNothing) {
  RunWorld world;
  world.connected = true;
  Runtime runtime;
  runtime.start(1);
  TodoExtraction extraction(runtime.executor(), world.services());
  run_current_thread(extraction.stop_todo_extraction());
  extraction.schedule_extraction_run(world.epochs);
  extraction.schedule_extraction_run({9, 9});
  runtime.stop();
  EXPECT_EQ(world.passes, 0);
}

// What the terminal (standard error) gets.
class TerminalCapture : public test::LogCapture {
 public:
  bool is_console() const override { return true; }
};

// An after-sync run has no one to answer: every failure goes to the log, and the terminal hears a failure
// that repeats with each sync once, until a run succeeds or another failure comes.
TEST(TodoExtractionRun, AnAfterSyncFailureIsLoggedEveryTimeAndSaidOnTheTerminalOnceUntilItChanges) {
  auto log = std::make_shared<test::LogCapture>();
  auto terminal = std::make_shared<TerminalCapture>();
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {log, terminal}}));
  RunWorld world;
  world.connected = true;
  Runtime runtime;
  runtime.start(1);
  {
    TodoExtraction extraction(runtime.executor(), world.services());
    for (const char* reply : {"disk I/O error", "disk I/O error", "disk I/O error", "", "disk I/O error", "database is locked"}) {
      if (*reply) {
        world.reply = Result<ExtractionSummary>(std::unexpected(Error(reply)));
      } else {
        world.reply = ExtractionSummary{};
      }
      run_current_thread(extraction.run_todo_extraction_after_sync(world.epochs));
    }
  }
  runtime.stop();
  shutdown_logging();
  const std::string io = "radar::todos extraction failed: disk I/O error";
  const std::string locked = "radar::todos extraction failed: database is locked";
  auto failures = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (line.starts_with("radar::todos")) out.push_back(line);
    }
    return out;
  };
  EXPECT_EQ(failures(log->lines()), (std::vector<std::string>{io, io, io, io, locked}));
  EXPECT_EQ(failures(terminal->lines()), (std::vector<std::string>{io, io, locked}));
}

TEST(RadarFailureType, Classes) {
  for (auto [text, expected] : std::initializer_list<std::pair<const char*, const char*>>{
           {"stopped: the Google account changed mid-pass, timeout 403", "account_changed"},
           {"HTTP 429", "rate_limit"}, {"code 4290", "unknown"}, {"status 403 Forbidden", "permission"},
           {"radar to-do extraction stopped at its 600-second run budget", "timeout"},
           {"No Google service connected", "not_connected"}, {"parse model JSON: x", "parse"},
           {"dns lookup", "network"}, {"radar sync cancelled", "cancelled"}}) {
    EXPECT_EQ(todos::radar_failure_type(text), expected) << text;
  }
}

}  // namespace
}  // namespace tavrin::memory::radar::extraction

