// Activity cards from frames: a model reply mapped onto a batch (gaps, short sessions, titles, bad
// replies), local labels, the request's budgets, the model call's retries and classification, and whole
// passes over a migrated timeline with a scripted `timeline-activities` completion.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/time.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/db.hpp"
#include "database/recall/migrations.hpp"
#include "memory/recall/activity_generation.hpp"
#include "memory/recall/activity_job.hpp"
#include "memory/recall/activity_shaping.hpp"
#include "memory_test_support.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::memory::recall {
namespace {

using nlohmann::json;
using models::routing::RoutedCompletionError;

infra::bridge::TimeSource utc_at(const char* now) {
  auto clock = std::make_shared<test::ManualClock>(SystemTime(std::chrono::milliseconds(*parse_rfc3339_ms(now))));
  return {.clock = std::move(clock), .offset_at = [](std::int64_t) { return 0; }};
}

EvidenceFrame frame(std::int64_t id, const char* at, std::optional<std::string> app = "Editor",
                    std::optional<std::string> window = "notes.md", std::optional<std::string> text = "hello") {
  return {.id = id, .timestamp = at, .app_name = std::move(app), .window_name = std::move(window), .full_text = std::move(text)};
}

std::int64_t ns(const char* at) { return *capture_instant(at); }

std::string reply_of(const std::vector<std::tuple<int, int, const char*>>& items) {
  json list = json::array();
  for (auto [a, b, title] : items) {
    list.push_back({{"first_observation", a}, {"last_observation", b}, {"title", title}, {"summary", "Did things."}});
  }
  return "Here you are:\n```json\n" + json{{"activities", list}}.dump() + "\n```";
}

std::vector<EvidenceFrame> minutes_from_ten(std::initializer_list<const char*> times) {
  std::vector<EvidenceFrame> frames;
  std::int64_t id = 1;
  for (const char* t : times) frames.push_back(frame(id++, t));
  return frames;
}

TEST(ActivityShaping, RepliesMapOntoObservationsOrFailWithTheirKind) {
  const auto time = utc_at("2026-03-02T12:00:00Z");
  const auto frames = minutes_from_ten({"2026-03-02T10:00:00Z", "2026-03-02T10:01:00Z", "2026-03-02T10:02:00Z"});
  const auto observations = *group_by_minute(frames);
  ASSERT_EQ(observations.size(), 3u);
  const std::int64_t end = ns("2026-03-02T10:15:00Z");
  struct Case {
    std::string reply;
    std::optional<ActivityFailureKind> kind;
  };
  json too_many = json::array();
  for (int i = 0; i < 65; ++i) too_many.push_back({{"first_observation", 0}, {"last_observation", 0}});
  const Case cases[] = {
      {reply_of({{0, 2, "Writing notes"}}), std::nullopt},
      {"no object here", ActivityFailureKind::invalid_json},
      {"} backwards {", ActivityFailureKind::invalid_json},
      {R"({"activities":[]})", ActivityFailureKind::invalid_assignment},
      {json{{"activities", too_many}}.dump(), ActivityFailureKind::invalid_assignment},
      {reply_of({{0, 0, "a"}, {2, 2, "b"}}), ActivityFailureKind::invalid_assignment},  // skips 1
      {reply_of({{0, 1, "a"}, {1, 2, "b"}}), ActivityFailureKind::invalid_assignment},  // repeats 1
      {reply_of({{0, 1, "a"}}), ActivityFailureKind::invalid_assignment},               // leaves 2 out
      {reply_of({{0, 3, "a"}}), ActivityFailureKind::invalid_assignment},
  };
  for (const Case& c : cases) {
    auto cards = map_generated_activities(time, c.reply, frames, observations, std::nullopt, end);
    if (!c.kind) {
      ASSERT_TRUE(cards) << c.reply;
      ASSERT_EQ(cards->size(), 1u);
      EXPECT_EQ((*cards)[0].title, "Writing notes");
      EXPECT_EQ((*cards)[0].start_at, "2026-03-02T10:00:00+00:00");
      EXPECT_EQ((*cards)[0].end_at, "2026-03-02T10:02:00.001+00:00");
      EXPECT_EQ((*cards)[0].source_frame_ids, (std::vector<std::int64_t>{1, 2, 3}));
      EXPECT_EQ((*cards)[0].representative_frame_id, 2);
    } else {
      ASSERT_FALSE(cards) << c.reply;
      EXPECT_EQ(cards.error().kind, *c.kind) << c.reply;
    }
  }
}

TEST(ActivityShaping, GapsCutSessionsShortOnesAreAbsorbedAndAppTitlesGiveWayToTheWindow) {
  const auto time = utc_at("2026-03-02T12:00:00Z");
  const std::int64_t end = ns("2026-03-02T11:00:00Z");
  {  // a 5-minute gap inside one item: two cards of one title, not merged across the gap
    auto frames = minutes_from_ten({"2026-03-02T10:00:00Z", "2026-03-02T10:01:00Z", "2026-03-02T10:06:00Z"});
    auto cards = map_generated_activities(time, reply_of({{0, 2, "Writing notes"}}), frames, *group_by_minute(frames),
                                          std::nullopt, end);
    ASSERT_TRUE(cards);
    ASSERT_EQ(cards->size(), 2u);
    EXPECT_EQ((*cards)[1].title, "Writing notes");
    EXPECT_EQ((*cards)[1].source_frame_ids, (std::vector<std::int64_t>{3}));
  }
  // Twelve minutes of one task, then a newest session of `tail` minutes right after it.
  auto batch = [](int tail) {
    std::vector<EvidenceFrame> frames;
    for (int m = 0; m <= 12 + tail; ++m) {
      std::string at = fmt::format("2026-03-02T10:{:02}:00Z", m);
      frames.push_back(frame(m + 1, at.c_str(), m <= 12 ? "Editor" : "Browser"));
    }
    return frames;
  };
  for (auto [tail, expected] : {std::pair{2, 1u}, std::pair{4, 2u}}) {
    auto frames = batch(tail);
    auto cards = map_generated_activities(time, reply_of({{0, 12, "Long task"}, {13, 12 + tail, "Detour"}}), frames,
                                          *group_by_minute(frames), std::nullopt, end);
    ASSERT_TRUE(cards);
    EXPECT_EQ(cards->size(), expected) << tail;
    EXPECT_EQ((*cards)[0].title, "Long task");
  }
  {  // a title that only names the app becomes the dominant app-and-window title
    auto frames = minutes_from_ten({"2026-03-02T10:00:00Z", "2026-03-02T10:01:00Z", "2026-03-02T10:02:00Z"});
    auto cards = map_generated_activities(time, reply_of({{0, 2, " editor"}}), frames, *group_by_minute(frames),
                                          std::nullopt, end);
    ASSERT_TRUE(cards);
    EXPECT_EQ((*cards)[0].title, "Editor \u00b7 notes.md");
  }
  {  // over an hour in one item
    auto frames = minutes_from_ten({"2026-03-02T10:00:00Z", "2026-03-02T10:01:30Z", "2026-03-02T10:03:00Z"});
    std::vector<EvidenceFrame> spread;
    for (int m = 0; m <= 62; m += 2) {
      std::string at = fmt::format("2026-03-02T{:02}:{:02}:00Z", 10 + m / 60, m % 60);
      spread.push_back(frame(m + 1, at.c_str()));
    }
    auto observations = *group_by_minute(spread);
    auto cards = map_generated_activities(time, reply_of({{0, static_cast<int>(observations.size()) - 1, "Long"}}),
                                          spread, observations, std::nullopt, ns("2026-03-02T12:00:00Z"));
    ASSERT_FALSE(cards);
    EXPECT_EQ(cards.error().kind, ActivityFailureKind::session_too_long);
    EXPECT_EQ(cards.error().last_observation, observations.size() - 1);
  }
}

TEST(ActivityShaping, OnlyTheFirstItemMayExtendAPreviousCardOfTheSameRecapDay) {
  const auto time = utc_at("2026-03-02T12:00:00Z");
  const std::int64_t end = ns("2026-03-02T10:15:00Z");
  const auto frames = minutes_from_ten({"2026-03-02T10:00:00Z", "2026-03-02T10:01:00Z", "2026-03-02T10:02:00Z"});
  const auto observations = *group_by_minute(frames);
  auto previous = [](const char* start, const char* end_at) {
    ActivitySegment p;
    p.id = 77;
    p.start_at = start;
    p.end_at = end_at;
    p.apps = {"Browser"};
    p.source_frame_ids = {100, 101};
    return p;
  };
  auto item = [](int first, int last, const char* title, bool continues) {
    return json{{"first_observation", first}, {"last_observation", last}, {"title", title},
                {"summary", "Did things."}, {"continues_previous", continues}};
  };
  const std::string whole = json{{"activities", json::array({item(0, 2, "Notes", true)})}}.dump();

  auto extended = map_generated_activities(time, whole, frames, observations,
                                           previous("2026-03-02T09:30:00Z", "2026-03-02T09:59:00Z"), end);
  ASSERT_TRUE(extended);
  ASSERT_EQ(extended->size(), 1u);
  EXPECT_EQ((*extended)[0].id, 77);
  EXPECT_EQ((*extended)[0].start_at, "2026-03-02T09:30:00Z");
  EXPECT_EQ((*extended)[0].source_frame_ids, (std::vector<std::int64_t>{100, 101, 1, 2, 3}));
  EXPECT_EQ((*extended)[0].apps, (std::vector<std::string>{"Browser", "Editor"}));
  EXPECT_EQ((*extended)[0].representative_frame_id, 2);

  // Ended more than 120 s before, or begun before the recap day's 03:00: a claim that is ignored.
  for (const auto& p : {previous("2026-03-02T09:30:00Z", "2026-03-02T09:57:59Z"),
                        previous("2026-03-02T02:50:00Z", "2026-03-02T09:59:00Z")}) {
    auto cards = map_generated_activities(time, whole, frames, observations, p, end);
    ASSERT_TRUE(cards) << p.start_at;
    ASSERT_EQ(cards->size(), 1u);
    EXPECT_EQ((*cards)[0].id, std::nullopt) << p.start_at;
    EXPECT_EQ((*cards)[0].start_at, "2026-03-02T10:00:00+00:00");
  }
  // The second item's claim is never honoured.
  const std::string second = json{{"activities", json::array({item(0, 0, "a", false), item(1, 2, "b", true)})}}.dump();
  auto later = map_generated_activities(time, second, frames, observations,
                                        previous("2026-03-02T09:30:00Z", "2026-03-02T09:59:00Z"), end);
  ASSERT_TRUE(later);
  for (const ActivityCard& card : *later) EXPECT_EQ(card.id, std::nullopt);
  // Counted from the previous card's start, a continued session over an hour is too long.
  auto too_long = map_generated_activities(time, whole, frames, observations,
                                           previous("2026-03-02T09:01:00Z", "2026-03-02T09:59:00Z"), end);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, ActivityFailureKind::session_too_long);
}

TEST(ActivityShaping, LocalLabelsCutAtGapsAndNameTheApps) {
  auto frames = minutes_from_ten({"2026-03-02T10:00:00Z", "2026-03-02T10:01:00Z", "2026-03-02T10:04:30Z"});
  auto cards = label_locally(frames, ns("2026-03-02T10:15:00Z"));
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 2u);
  EXPECT_EQ((*cards)[0].end_at, "2026-03-02T10:01:00.001+00:00");
  EXPECT_EQ((*cards)[1].start_at, "2026-03-02T10:04:30+00:00");
  EXPECT_EQ((*cards)[1].end_at, "2026-03-02T10:04:30.001+00:00");
  EXPECT_EQ((*cards)[0].title, "Editor \u00b7 notes.md");
  EXPECT_EQ((*cards)[1].title, "Editor");
  auto nameless = label_locally({frame(1, "2026-03-02T10:00:00Z", std::nullopt, std::nullopt)},
                                ns("2026-03-02T10:00:00.0005Z"));
  ASSERT_TRUE(nameless);
  EXPECT_EQ((*nameless)[0].title, "Screen activity");
  EXPECT_EQ((*nameless)[0].end_at, "2026-03-02T10:00:00.000500+00:00");  // the window end comes first
  const std::vector<EvidenceFrame> blank_apps = {frame(1, "2026-03-02T10:00:00Z", "", std::nullopt),
                                                 frame(2, "2026-03-02T10:00:10Z", "", std::nullopt),
                                                 frame(3, "2026-03-02T10:00:20Z", "Editor", std::nullopt)};
  EXPECT_EQ(local_activity_title(blank_apps, 0, 2), "Editor");
  EXPECT_FALSE(label_locally({frame(1, "yesterday")}, 0));
}

TEST(ActivityRequest, BodyKeysBudgetsAndSnippetChoice) {
  const std::string long_title(300, 't');
  std::vector<EvidenceFrame> frames = {frame(1, "2026-03-02T10:00:00Z", "X", std::nullopt, "a"),
                                       frame(2, "2026-03-02T10:00:10Z", "X", "T", "b"),
                                       frame(3, "2026-03-02T10:00:20Z", "Y", "U", "c"),
                                       frame(4, "2026-03-02T10:01:00Z", std::nullopt, long_title, "x")};
  std::vector<ActivityObservation> observations = {{std::nullopt, 0, 2}, {std::nullopt, 3, 3}};
  json local = build_activity_request("local:qwen", frames, observations, std::nullopt, {});
  EXPECT_EQ(local["response_format"], (json{{"type", "json_object"}}));
  EXPECT_EQ(local["chat_template_kwargs"], (json{{"enable_thinking", false}}));
  EXPECT_EQ(local["max_tokens"], 5000);
  EXPECT_EQ(local["messages"][0]["content"].get<std::string>().size(), 2125u);
  const std::string user = local["messages"][1]["content"];
  EXPECT_TRUE(user.starts_with(R"({"observations":[{"end":"2026-03-02T10:00:20Z","evidence":")")) << user;
  json payload = json::parse(user);
  EXPECT_EQ(payload["previous_activity"], nullptr);
  EXPECT_EQ(payload["recent_drafts"], json::array());
  EXPECT_EQ(payload["observations"][0]["evidence"], "X |  | a\nX | T | b\nY | U | c");
  const std::string lone = payload["observations"][1]["evidence"];
  EXPECT_TRUE(lone.starts_with("Unknown app | " + std::string(103, 't') + " \u2026 " + std::string(104, 't') + " | x")) << lone;
  EXPECT_FALSE(build_activity_request("tavrin:auto", frames, observations, std::nullopt, {}).contains("response_format"));

  EXPECT_EQ(middle_truncate(long_title, 69), std::string(33, 't') + " \u2026 " + std::string(33, 't'));
  EXPECT_EQ(middle_truncate("a  b", 10), "a b");
  EXPECT_EQ(middle_truncate("abcdef", 2), " \u2026 ");

  // Past the byte budget every line of evidence is emptied.
  std::vector<EvidenceFrame> many;
  std::vector<ActivityObservation> crowded;
  for (int i = 0; i < 300; ++i) {
    many.push_back(frame(i, "2026-03-02T10:00:00Z"));
    crowded.push_back({std::nullopt, static_cast<std::size_t>(i), static_cast<std::size_t>(i)});
  }
  json squeezed = json::parse(build_activity_request("x:y", many, crowded, std::nullopt, {})["messages"][1]["content"]
                                  .get<std::string>());
  EXPECT_EQ(squeezed["observations"][0]["evidence"], "");
}

RoutedCompletionError backend(models::providers::BackendError::Kind kind, std::optional<std::uint16_t> status,
                              std::string message = "boom") {
  return {.kind = RoutedCompletionError::Kind::backend,
          .text = {},
          .backend = {.message = std::move(message), .elapsed = {}, .status = status, .kind = kind}};
}

TEST(ActivityRequest, FailuresAreClassifiedByShapeStatusAndSignInText) {
  using BK = models::providers::BackendError::Kind;
  struct Case {
    RoutedCompletionError failure;
    ActivityFailureKind kind;
  };
  const Case cases[] = {
      {backend(BK::transport, std::nullopt), ActivityFailureKind::provider_unavailable},
      {backend(BK::undecodable, std::nullopt), ActivityFailureKind::provider_unavailable},
      {backend(BK::http_status, 429), ActivityFailureKind::provider_unavailable},
      {backend(BK::http_status, 503), ActivityFailureKind::provider_unavailable},
      {backend(BK::http_status, 400), ActivityFailureKind::provider_rejected},
      {backend(BK::text_only, std::nullopt), ActivityFailureKind::provider_rejected},
      {backend(BK::http_status, 401, "personal_sign_in_required"), ActivityFailureKind::personal_sign_in_required},
      {{.kind = RoutedCompletionError::Kind::routing, .text = "no model", .backend = {}},
       ActivityFailureKind::provider_rejected},
      {{.kind = RoutedCompletionError::Kind::managed_unconfirmed, .text = {}, .backend = {}},
       ActivityFailureKind::managed_request_unconfirmed},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_completion_failure(c.failure), c.kind);
}

// ---- passes over a timeline with a scripted completion ----

// In a private world with an account, where a maker-cloud batch keeps its marker.
class ActivityPass : public testing::MemoryWorld {
 protected:
  void SetUp() override {
    auto opened = database::DatabaseHandle::open(":memory:");
    ASSERT_TRUE(opened);
    db_.emplace(std::move(*opened));
    Status migrated = run_current_thread(db_->call(
        [](database::Connection& c) { return database::run_migrations(c, database::recall::TIMELINE_MIGRATIONS); }));
    ASSERT_TRUE(migrated) << migrated.error().what();
  }

  void exec(std::string sql) {
    Status done = run_current_thread(db_->call([sql](database::Connection& c) { return c.exec(sql); }));
    ASSERT_TRUE(done) << sql << ": " << done.error().what();
  }
  void frames(int count, int from_minute) {
    for (int i = 0; i < count; ++i) {
      exec(fmt::format("INSERT INTO frames (timestamp, app_name, window_name, full_text) VALUES "
                       "('2026-03-02T10:{:02}:00+00:00', 'Editor', 'notes.md', 'Reviewing the frame lookup')",
                       from_minute + i));
    }
  }
  std::string cursor() {
    auto state = run_current_thread(db_->call([](database::Connection& c) {
      return database::recall::load_activity_processing_state(c, "2000-01-01T00:00:00Z");  // the row exists by then
    }));
    return state ? state->cursor : state.error().what();
  }
  std::vector<ActivitySegment> cards() {
    auto list = run_current_thread(db_->call([](database::Connection& c) {
      return database::recall::list_activities_in_range(c, "2026-03-01T00:00:00Z", "2026-03-03T00:00:00Z", 2000);
    }));
    return list.value_or(std::vector<ActivitySegment>{});
  }

  // Now is 10:30 UTC on a day whose recap day began at 03:00; each reply comes from `replies` in turn.
  ActivityServices services(std::vector<ActivityCompletion> replies) {
    auto script = std::make_shared<std::vector<ActivityCompletion>>(std::move(replies));
    ActivityServices s;
    s.timeline_db = [this]() -> Task<Result<database::DatabaseHandle>> { co_return *db_; };
    s.capture_active = [] { return true; };
    s.paused = [] { return false; };
    s.summaries_enabled = [] { return true; };
    s.resolve_target = []() -> Task<Result<std::optional<std::string>>> {
      co_return std::optional<std::string>("local:qwen");
    };
    s.complete = [this, script](std::string operation, json body) -> Task<ActivityCompletion> {
      operations_.push_back(operation);
      bodies_.push_back(body);
      ActivityCompletion next = script->empty() ? ActivityCompletion(json{{"content", " "}}) : script->front();
      if (!script->empty()) script->erase(script->begin());
      co_return next;
    };
    s.sleep = [this](std::chrono::steady_clock::duration) -> Task<void> {
      ++pauses_;
      co_return;
    };
    s.time = utc_at("2026-03-02T10:30:00Z");
    return with_program_defaults(std::move(s));
  }

  std::optional<database::DatabaseHandle> db_;
  std::vector<std::string> operations_;
  std::vector<json> bodies_;
  int pauses_ = 0;
};

ActivityCompletion content(std::string text) { return json{{"role", "assistant"}, {"content", std::move(text)}}; }

TEST_F(ActivityPass, FramesBecomeCardsThroughTheTimelineActivitiesCompletion) {
  frames(5, 0);  // 10:00 to 10:04
  ActivityServices s = services({content(reply_of({{0, 4, "Reviewing the frame lookup"}}))});
  ActivityFailureTracker tracker;
  ActivityPassReport report;
  ASSERT_TRUE(run_current_thread(summarize_activities(s, tracker, report)));
  EXPECT_EQ(operations_, (std::vector<std::string>{"timeline-activities"}));
  EXPECT_EQ(bodies_[0]["model"], "local:qwen");
  auto stored = cards();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].title, "Reviewing the frame lookup");
  EXPECT_EQ(stored[0].summary, "Did things.");
  EXPECT_EQ(stored[0].apps, (std::vector<std::string>{"Editor"}));
  EXPECT_EQ(stored[0].source_frame_ids.size(), 5u);
  EXPECT_EQ(report.processor, "local");
  EXPECT_EQ(report.cards_created, 1u);
  EXPECT_EQ(cursor(), "2026-03-02T10:29:50+00:00");  // the idle rest skipped to the settle limit
  EXPECT_EQ(s.status->get().phase, "waiting");
}

// A maker-cloud batch reports its result under the consent snapshot taken before the request.
TEST_F(ActivityPass, AManagedBatchReportsItsResultUnderTheConsentTakenBeforeItsRequest) {
  frames(5, 0);
  std::optional<std::uint64_t> epoch = 9;
  std::vector<std::string> reports;
  ActivityServices s = services({content(reply_of({{0, 4, "Reviewing the frame lookup"}}))});
  s.resolve_target = []() -> Task<Result<std::optional<std::string>>> {
    co_return std::optional<std::string>("tavrin:auto");
  };
  const auto ask = s.complete;
  s.complete = [ask, &epoch](std::string operation, json body) -> Task<ActivityCompletion> {
    if (epoch) ++*epoch;  // consent changed while the request ran
    return ask(std::move(operation), std::move(body));
  };
  s.consent_snapshot = [&epoch] { return epoch; };
  s.report_unattended = [&reports](std::uint64_t at, std::string kind, bool sign_in) {
    reports.push_back(kind + (sign_in ? ":sign-in@" : ":other@") + std::to_string(at));
  };
  ActivityFailureTracker tracker;
  ActivityPassReport report;
  ASSERT_TRUE(run_current_thread(summarize_activities(s, tracker, report)));
  EXPECT_EQ(reports, (std::vector<std::string>{"timeline_activities:other@9"}));
}

TEST_F(ActivityPass, TransientFailuresRetryAndTheThirdBadReplyOfABatchIsLabelledLocally) {
  frames(3, 0);
  using BK = models::providers::BackendError::Kind;
  ActivityServices s = services({std::unexpected(backend(BK::http_status, 503)), content("not json")});
  ActivityFailureTracker tracker;
  ActivityPassReport report;
  auto first = run_current_thread(summarize_activities(s, tracker, report));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), ActivityFailureKind::invalid_json);
  EXPECT_EQ(pauses_, 1);  // the 503 was retried after one pause
  EXPECT_TRUE(cards().empty());

  auto second = run_current_thread(summarize_activities(s, tracker, report));  // whitespace content
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ActivityFailureKind::empty_response);
  const std::string stuck = cursor();
  ASSERT_TRUE(run_current_thread(summarize_activities(s, tracker, report)));
  EXPECT_EQ(report.model_failures, 3u);
  EXPECT_EQ(report.local_fallbacks, 1u);
  auto stored = cards();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].title, "Editor \u00b7 notes.md");
  EXPECT_NE(cursor(), stuck);

}

TEST_F(ActivityPass, ClosedGatesAndAPauseDuringTheCallStoreNothing) {
  frames(3, 0);
  ActivityServices off = services({content(reply_of({{0, 2, "x"}}))});
  off.summaries_enabled = [] { return false; };
  ActivityFailureTracker tracker;
  ActivityPassReport report;
  ASSERT_TRUE(run_current_thread(summarize_activities(off, tracker, report)));
  EXPECT_TRUE(operations_.empty());
  EXPECT_FALSE(report.processor);

  auto paused = std::make_shared<bool>(false);
  ActivityServices s = services({});
  s.paused = [paused] { return *paused; };
  s.complete = [paused](std::string, json) -> Task<ActivityCompletion> {
    *paused = true;  // the user pauses while the model works
    co_return content(reply_of({{0, 2, "x"}}));
  };
  ASSERT_TRUE(run_current_thread(summarize_activities(s, tracker, report)));
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(cursor(), "2026-03-02T10:00:00+00:00");  // the idle morning was skipped, the batch was not stored
}

// A card of 09:05 to 10:00 whose 55 frames are revised with the batch from 10:00: one item over all of
// it spans 63 minutes.
TEST_F(ActivityPass, ACorrectionCallThatFindsTheWorkNoLongerWantedEndsThePassQuietly) {
  exec("WITH RECURSIVE m(n) AS (SELECT 5 UNION ALL SELECT n + 1 FROM m WHERE n < 59) "
       "INSERT INTO frames (timestamp, app_name, window_name, full_text) SELECT "
       "printf('2026-03-02T09:%02d:00+00:00', n), 'Editor', 'notes.md', 'Reviewing' FROM m");
  exec("INSERT INTO activity_segments (start_at, end_at, title, summary, apps, source_frame_ids, updated_at) "
       "SELECT '2026-03-02T09:05:00+00:00', '2026-03-02T10:00:00+00:00', 'Reviewing', 'Read.', '[\"Editor\"]', "
       "json_group_array(id), '2026-03-02T10:00:00+00:00' FROM frames");
  ASSERT_EQ(cursor(), "2000-01-01T00:00:00+00:00");
  exec("UPDATE activity_processing_state SET cursor = '2026-03-02T10:00:00+00:00'");
  frames(9, 0);
  auto paused = std::make_shared<bool>(false);
  ActivityServices s = services({});
  s.paused = [paused] { return *paused; };
  s.complete = [this, paused](std::string operation, json body) -> Task<ActivityCompletion> {
    operations_.push_back(operation);
    const json payload = json::parse(body["messages"][1]["content"].get<std::string>());
    const int last = static_cast<int>(payload["observations"].size()) - 1;
    *paused = true;  // the user pauses before the correction is asked for
    co_return content(reply_of({{0, last, "Reviewing"}}));
  };
  ActivityFailureTracker tracker;
  ActivityPassReport report;
  auto outcome = run_current_thread(summarize_activities(s, tracker, report));
  ASSERT_TRUE(outcome) << activity_failure_text(outcome.error());
  EXPECT_EQ(operations_.size(), 1u);
  EXPECT_EQ(report.model_failures, 0u);
  EXPECT_EQ(tracker.count, 0u);
  EXPECT_EQ(cursor(), "2026-03-02T10:00:00+00:00");
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(cards()[0].end_at, "2026-03-02T10:00:00+00:00");
}

// The processing state becomes unreadable between two attempts: one storage line, with its cause.
TEST_F(ActivityPass, AStorageFailureOfTheModelCallIsLoggedOnce) {
  frames(3, 0);
  using BK = models::providers::BackendError::Kind;
  ActivityServices s = services({std::unexpected(backend(BK::http_status, 503))});
  s.sleep = [this](std::chrono::steady_clock::duration) -> Task<void> {
    exec("DROP TABLE activity_processing_state");
    co_return;
  };
  ActivityFailureTracker tracker;
  ActivityPassReport report;
  ::testing::internal::CaptureStderr();
  auto outcome = run_current_thread(summarize_activities(s, tracker, report));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), ActivityFailureKind::storage);
  std::size_t lines = 0;
  for (std::size_t at = log.find("storage failure"); at != std::string::npos; at = log.find("storage failure", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_EQ(log.find("invalid capture timestamp"), std::string::npos) << log;
}

// A cloud batch whose request went out and was never confirmed is not sent again: its marker still names
// the batch, so the next pass labels it locally at once.
TEST_F(ActivityPass, AManagedBatchWhoseMarkerNamesItIsLabelledLocallyWithoutAnotherRequest) {
  frames(3, 0);
  ActivityServices s = services({content("not json")});
  s.resolve_target = []() -> Task<Result<std::optional<std::string>>> {
    co_return std::optional<std::string>("tavrin:auto");
  };
  ActivityFailureTracker tracker;
  ActivityPassReport report;
  auto first = run_current_thread(summarize_activities(s, tracker, report));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), ActivityFailureKind::invalid_json);
  EXPECT_EQ(operations_.size(), 1u);

  ActivityPassReport again;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run_current_thread(summarize_activities(s, tracker, again)));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(operations_.size(), 1u);
  EXPECT_EQ(again.model_failures, 1u);
  EXPECT_EQ(again.local_fallbacks, 1u);
  EXPECT_NE(log.find("activity summaries: labeling new captures locally after managed_request_unconfirmed\n"),
            std::string::npos)
      << log;
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(cards()[0].title, "Editor \u00b7 notes.md");
}

// A recent card one of whose frames was deleted since is neither revised nor continued: the batch goes
// to the model on its own and the earlier card stays as it was.
TEST_F(ActivityPass, ACardWhoseFramesWereDeletedIsNotRevised) {
  frames(5, 0);  // 10:00 to 10:04
  auto clock = std::make_shared<test::ManualClock>(SystemTime(std::chrono::milliseconds(*parse_rfc3339_ms("2026-03-02T10:05:30Z"))));
  ActivityServices s = services({content(reply_of({{0, 4, "Reviewing the frame lookup"}})),
                                 content(reply_of({{0, 2, "Writing the notes"}}))});
  s.time = {.clock = clock, .offset_at = [](std::int64_t) { return 0; }};
  ActivityFailureTracker tracker;
  ActivityPassReport report;
  ASSERT_TRUE(run_current_thread(summarize_activities(s, tracker, report)));
  ASSERT_EQ(cards().size(), 1u);
  exec("DELETE FROM frames WHERE timestamp = '2026-03-02T10:02:00+00:00'");

  frames(3, 6);  // 10:06 to 10:08
  clock->advance(std::chrono::minutes(5));
  ASSERT_TRUE(run_current_thread(summarize_activities(s, tracker, report)));
  ASSERT_EQ(bodies_.size(), 2u);
  const json payload = json::parse(bodies_[1]["messages"][1]["content"].get<std::string>());
  EXPECT_TRUE(payload["recent_drafts"].empty());
  EXPECT_TRUE(payload["previous_activity"].is_null());
  EXPECT_EQ(payload["observations"].size(), 3u);
  std::vector<std::string> titles;
  for (const ActivitySegment& card : cards()) titles.push_back(card.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Reviewing the frame lookup", "Writing the notes"}));
}

// ---- the job's timing and the revision of recent cards ----

struct JobStop {};

// Every wait moves the manual clock on by its length; the job ends by a wait that throws after the last
// scripted pass. A pass fails when the timeline cannot be opened.
TEST_F(ActivityPass, TheJobRunsAtOnceThenEveryFifteenMinutesAndBacksOffAfterFailures) {
  auto clock = std::make_shared<test::ManualClock>(SystemTime(std::chrono::milliseconds(*parse_rfc3339_ms("2026-03-02T10:30:00Z"))));
  const auto began = clock->monotonic_now();
  const std::vector<bool> succeeds = {true, false, false, false, true, true};
  std::vector<std::int64_t> starts;  // seconds after the job began
  std::vector<std::string> phases;   // the status after each pass
  std::vector<json> events;
  ActivityServices s = services({});
  s.time = {.clock = clock, .offset_at = [](std::int64_t) { return 0; }};
  s.timeline_db = [&]() -> Task<Result<database::DatabaseHandle>> {
    starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->monotonic_now() - began).count());
    if (!succeeds[starts.size() - 1]) co_return fail("timeline unavailable");
    co_return *db_;
  };
  s.capture_run_event = [&](const json& properties) -> Status {
    events.push_back(properties);
    return {};
  };
  std::size_t seen = 0;
  s.sleep = [&](std::chrono::steady_clock::duration wait) -> Task<void> {
    EXPECT_EQ(wait, std::chrono::seconds(60));
    if (starts.size() > seen) {
      seen = starts.size();
      const ActivityPhase now = s.status->get();
      phases.push_back(now.phase + (now.message ? ": " + *now.message : ""));
    }
    if (starts.size() == succeeds.size()) throw JobStop{};
    clock->advance(wait);
    co_return;
  };
  EXPECT_THROW(run_current_thread(run_activity_job(s)), JobStop);

  // 900 s after a success, 1,800 s after one failure, 3,600 s after two or more; a success takes the
  // next wait back to 900 s at once.
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 900, 2700, 6300, 9900, 10800}));
  const std::string retry = "error: Activity summaries could not update. Your captures are saved; processing will retry.";
  EXPECT_EQ(phases, (std::vector<std::string>{"waiting", retry, retry, retry, "waiting", "waiting"}));
  ASSERT_EQ(events.size(), 3u);  // the failures only
  EXPECT_EQ(events[0], json({{"window_count", 0}, {"labeled_window_count", 0}, {"activity_count", 0},
                             {"outcome", "failure"}, {"processor", "local"}, {"failure_type", "storage"}}));
}

// A new batch that follows a recent card hands it to the model as a draft, and the reply's card takes
// its place; a card the user retitled is never revised.
TEST_F(ActivityPass, RecentCardsAreRevisedWithTheNextBatchUnlessTheUserRetitledThem) {
  struct Case {
    bool retitled;
    std::size_t drafts;
    std::size_t observations;
    std::vector<std::string> titles;
  };
  for (const Case& c : {Case{false, 1, 8, {"Writing the notes"}}, Case{true, 0, 3, {"My review", "Writing the notes"}}}) {
    SetUp();
    bodies_.clear();
    frames(5, 0);  // 10:00 to 10:04
    auto clock = std::make_shared<test::ManualClock>(SystemTime(std::chrono::milliseconds(*parse_rfc3339_ms("2026-03-02T10:05:30Z"))));
    ActivityServices s = services({content(reply_of({{0, 4, "Reviewing the frame lookup"}})),
                                   content(reply_of({{0, static_cast<int>(c.observations) - 1, "Writing the notes"}}))});
    s.time = {.clock = clock, .offset_at = [](std::int64_t) { return 0; }};
    ActivityFailureTracker tracker;
    ActivityPassReport report;
    ASSERT_TRUE(run_current_thread(summarize_activities(s, tracker, report)));
    ASSERT_EQ(cards().size(), 1u);
    if (c.retitled) exec("UPDATE activity_segments SET user_title = 'My review'");

    frames(3, 6);  // 10:06 to 10:08
    clock->advance(std::chrono::minutes(5));
    ASSERT_TRUE(run_current_thread(summarize_activities(s, tracker, report)));
    ASSERT_EQ(bodies_.size(), 2u);
    const json payload = json::parse(bodies_[1]["messages"][1]["content"].get<std::string>());
    EXPECT_EQ(payload["recent_drafts"].size(), c.drafts) << c.retitled;
    if (c.drafts > 0) {
      EXPECT_EQ(payload["recent_drafts"][0]["title"], "Reviewing the frame lookup");
    }
    EXPECT_TRUE(payload["previous_activity"].is_null());
    EXPECT_EQ(payload["observations"].size(), c.observations);
    std::vector<std::string> titles;
    std::size_t frames_cited = 0;
    for (const ActivitySegment& card : cards()) {
      titles.push_back(card.title);
      frames_cited += card.source_frame_ids.size();
    }
    EXPECT_EQ(titles, c.titles) << c.retitled;
    EXPECT_EQ(frames_cited, 8u) << "every frame belongs to exactly one card";
  }
}

}  // namespace
}  // namespace tavrin::memory::recall
