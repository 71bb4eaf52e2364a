// The extraction result store on a private index: what a candidate does to the to-do it repeats, the
// sender and score gates, the message a thread's evidence points at, and the source rows.
#include <gtest/gtest.h>

#include "memory/radar/extraction/keys.hpp"
#include "memory/radar/extraction/result_store.hpp"
#include "memory/radar/todos/store.hpp"
#include "radar_fixture.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

constexpr std::int64_t kStoreNow = 1'772'717'400'000;

class ResultStore : public RadarIndex {
 protected:
  LocalZone zone = *LocalZone::named("Europe/Berlin");

  CandidateRow row(std::string title, std::optional<std::int64_t> due = std::nullopt) {
    return CandidateRow{.due_at = due, .score = 0.7, .title = std::move(title), .source_kind = "message",
                        .source_id = "m9", .person_name = std::nullopt, .person_email = "Ann@Example.com",
                        .amount = std::nullopt, .hint = std::nullopt, .thread_id = "t1",
                        .source_snippet = "snip", .thread_sender = std::nullopt, .confidence = 0.7,
                        .due_all_day = false, .due_inferred = false, .kind = TodoKind::ask};
  }
  std::string key(std::string_view title) {
    return todo_dedup_key("ask", title, std::nullopt, "Ann@Example.com", std::nullopt, std::nullopt, zone);
  }
};

TEST(NormalizeTodoText, KeepsLettersAndDigitsInLowerCaseBetweenSingleBlanks) {
  for (auto [text, expected] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Re: Invoice #4711 \u2013 ACME GMBH", "re invoice 4711 acme gmbh"},
           {"  \u00DCBER  Stra\u00DFe\t\u0661\u0662 ", "\u00FCber stra\u00DFe \u0661\u0662"},
           // Numbers of every kind and the vowel signs of Indic scripts are letters or digits; marks such as
           // the dot that lower-casing leaves after an I are not.
           {"x\u00B2 \u00BD \u2460 \u216B", "x\u00B2 \u00BD \u2460 \u217B"},
           {"\u0915\u093F\u0924\u093E\u092C", "\u0915\u093F\u0924\u093E\u092C"},
           {"\u0130STANBUL", "i stanbul"},
           {"?!-- ...", ""},
           {"", ""}}) {
    EXPECT_EQ(todos::normalize_todo_text(text), expected) << text;
  }
}

TEST_F(ResultStore, ACandidateRefreshesAnOpenOrAcceptedToDoAndLeavesADecidedOneAlone) {
  struct Case {
    std::string status;
    CandidateOutcome outcome;
  };
  for (const Case& c : {Case{"suggested", CandidateOutcome::updated}, Case{"accepted", CandidateOutcome::updated},
                        Case{"done", CandidateOutcome::kept}, Case{"dismissed", CandidateOutcome::kept},
                        Case{"expired", CandidateOutcome::kept}}) {
    exec("DELETE FROM radar_todos;");
    exec("INSERT INTO radar_todos (id, title, kind, status, due_at, dedup_key, source_id, created_at, updated_at) "
         "VALUES ('x', 'Send it', 'ask', '" + c.status + "', 5, '" + key("Send the deck") + "', 'm1', 1, 1);");
    auto done = upsert_todo_candidate(conn, row("Send the deck", 99), zone, kStoreNow);
    ASSERT_TRUE(done) << done.error().what();
    EXPECT_EQ(*done, c.outcome) << c.status;
    const bool touched = c.outcome == CandidateOutcome::updated;
    EXPECT_EQ(rows("SELECT title || ':' || status || ':' || due_at || ':' || source_id AS v FROM radar_todos"),
              "Send it:" + c.status + ":5:" + (touched ? "m9" : "m1"))
        << c.status;
  }
}

TEST_F(ResultStore, FindsTheSameThreadsToDoByTitleAndRewritesItsKey) {
  exec("INSERT INTO radar_todos (id, title, kind, status, thread_id, dedup_key, created_at, updated_at) VALUES ('x', "
       "'Send  the DECK', 'ask', 'suggested', 't1', 'ask|older|key|', 1, 1);");
  auto done = upsert_todo_candidate(conn, row("Send the deck"), zone, kStoreNow);
  ASSERT_TRUE(done) << done.error().what();
  EXPECT_EQ(*done, CandidateOutcome::updated);
  EXPECT_EQ(text("SELECT dedup_key FROM radar_todos WHERE id = 'x'"), key("Send the deck"));
  // Another title in the thread is a new suggestion, its address lower-cased.
  ASSERT_EQ(*upsert_todo_candidate(conn, row("Book the room"), zone, kStoreNow), CandidateOutcome::added);
  EXPECT_EQ(text("SELECT person_email || ':' || status FROM radar_todos WHERE title = 'Book the room'"),
            "ann@example.com:suggested");
}

TEST_F(ResultStore, AMutedSenderWritesNothingAndAFulfilledCandidateExpiresOnlyAnOpenSuggestion) {
  exec("INSERT INTO radar_todo_mutes (sender_email, mode, created_at) VALUES ('ann@example.com', 'mute', 1);");
  EXPECT_EQ(*upsert_todo_candidate(conn, row("Send the deck"), zone, kStoreNow), CandidateOutcome::muted);
  EXPECT_EQ(text("SELECT count(*) FROM radar_todos"), "0");

  exec("INSERT INTO radar_todos (id, title, kind, status, dedup_key, created_at, updated_at) VALUES ('a', 'A', 'ask', "
       "'accepted', '" + key("Pay") + "', 1, 1), ('s', 'S', 'ask', 'suggested', '" + key("Send") + "', 1, 1);");
  EXPECT_FALSE(*expire_fulfilled_todo(conn, row("Pay"), zone, kStoreNow));
  EXPECT_TRUE(*expire_fulfilled_todo(conn, row("Send"), zone, kStoreNow));
  EXPECT_EQ(rows("SELECT id || '=' || status AS v FROM radar_todos ORDER BY id"), "a=accepted;s=expired");
  EXPECT_EQ(rows("SELECT todo_id || ':' || action || ':' || reason AS v FROM radar_todo_feedback"), "s:expire:fulfilled");
}

TEST_F(ResultStore, EvidencePointsAtTheFirstMessageThatShowsIt) {
  ExtractionSource source{.kind = "thread", .id = "t1", .content_hash = "h", .messages = {}, .event = std::nullopt};
  for (auto [id, body] : {std::pair{"m1", "Hello"}, std::pair{"m2", "Please   SEND the deck"}, std::pair{"m3", "Thanks"}}) {
    source.messages.push_back({.id = id, .thread_id = "t1", .account = "me@example.com", .from_email = "ann@example.com",
                               .from_name = std::nullopt, .to_json = "[]", .subject = "Deck", .snippet = "",
                               .body_text = body, .internal_date = kStoreNow, .is_from_me = false});
  }
  TodoCandidate candidate;
  candidate.title = "Send the deck";
  candidate.evidence = "send the deck";
  EXPECT_EQ(build_suggestion_record(candidate, source, std::nullopt, zone).source_id, "m2");
  candidate.evidence = "nowhere";
  EXPECT_EQ(build_suggestion_record(candidate, source, std::nullopt, zone).source_id, "m3");
}

TEST_F(ResultStore, ScoresAndDueTimesGateNewSuggestions) {
  ExtractionSource source{.kind = "event", .id = "e1", .content_hash = "eh", .messages = {}, .event = std::nullopt};
  SourceOutcome outcome{.failed = false, .source = source, .model = "m", .parsed = ParsedTodoReply{"[]", {}}};
  auto add = [&](std::string title, double confidence, std::optional<std::int64_t> due) {
    TodoCandidate candidate;
    candidate.title = std::move(title);
    candidate.kind = TodoKind::commitment;
    candidate.due_at = due;
    candidate.confidence = confidence;
    outcome.parsed->candidates.push_back(std::move(candidate));
  };
  add("Low", 0.39, std::nullopt);
  add("Edge", 0.4, std::nullopt);
  add("Due at the edge", 0.9, kStoreNow - kStaleDueMs);
  add("Due too long ago", 0.9, kStoreNow - kStaleDueMs - 1);
  LearningProfileCache cache;
  auto stored = store_extraction_outcome(
      conn, outcome, {.epochs = {}, .current = [] { return AccountEpochs{}; }, .cache = &cache, .zone = zone,
                      .now_ms = kStoreNow});
  ASSERT_TRUE(stored) << stored.error().what();
  EXPECT_EQ(stored->stored.added, 2u);
  EXPECT_EQ(rows("SELECT title AS v FROM radar_todos ORDER BY title"), "Due at the edge;Edge");
  EXPECT_EQ(text("SELECT raw_json || ':' || prompt_version || ':' || model FROM radar_todo_sources"), "[]:2:m");

  // An account switch before the commit keeps nothing of the source.
  exec("DELETE FROM radar_todos; DELETE FROM radar_todo_sources;");
  int reads = 0;
  auto moved = store_extraction_outcome(
      conn, outcome, {.epochs = {}, .current = [&] { return AccountEpochs{static_cast<std::uint64_t>(reads++), 0}; },
                      .cache = &cache, .zone = zone, .now_ms = kStoreNow});
  ASSERT_TRUE(moved) << moved.error().what();
  EXPECT_TRUE(moved->account_changed);
  EXPECT_EQ(text("SELECT (SELECT count(*) FROM radar_todos) + (SELECT count(*) FROM radar_todo_sources)"), "0");
}

TEST_F(ResultStore, BillsOfOneBillerAreTwoUnlessTheStoredMarkerIsTheCandidatesOwnDueDay) {
  constexpr std::int64_t kMarch5 = 1'772'712'000'000;  // 2026-03-05 12:00 UTC
  constexpr std::int64_t kApril5 = 1'775'390'400'000;  // 2026-04-05 12:00 UTC
  exec("INSERT INTO radar_todos (id, title, kind, status, thread_id, amount, dedup_key, created_at, updated_at) "
       "VALUES ('feb', 'Pay the bill', 'bill', 'suggested', 't1', '10', "
       "'bill|ann@example.com#2026-02-05|ann@example.com|10', 1, 2), ('apr', 'Invoice 4711', 'bill', 'suggested', "
       "'t1', '10', 'bill|ann@example.com#2026-04-05|ann@example.com|10', 1, 1);");
  CandidateRow march = row("Pay the bill", kMarch5);
  march.kind = TodoKind::bill;
  march.amount = "10";
  // Another occurrence of the same bill, in the same thread and with the same title, is a to-do of its own.
  ASSERT_EQ(*upsert_todo_candidate(conn, march, zone, kStoreNow), CandidateOutcome::added);
  CandidateRow invoice = row("Invoice 4711", kApril5);
  invoice.kind = TodoKind::bill;
  invoice.amount = "10";
  // The April row was keyed by its due day before document numbers: it is the same bill, now keyed by number.
  ASSERT_EQ(*upsert_todo_candidate(conn, invoice, zone, kStoreNow), CandidateOutcome::updated);
  EXPECT_EQ(rows("SELECT id || '=' || dedup_key AS v FROM radar_todos WHERE id IN ('feb', 'apr') ORDER BY id"),
            "apr=bill|ann@example.com#4711|ann@example.com|10;feb=bill|ann@example.com#2026-02-05|ann@example.com|10");
  EXPECT_EQ(text("SELECT count(*) FROM radar_todos"), "3");
}

TEST_F(ResultStore, FailedAndMutedSourcesLeaveOnlyTheirSourceRow) {
  ExtractionSource source{.kind = "thread", .id = "t1", .content_hash = "h1", .messages = {}, .event = std::nullopt};
  source.messages.push_back({.id = "m1", .thread_id = "t1", .account = "me@example.com", .from_email = " Ann@Example.com",
                             .from_name = std::nullopt, .to_json = "[]", .subject = "Deck", .snippet = "",
                             .body_text = "Send the deck", .internal_date = kStoreNow, .is_from_me = false});
  LearningProfileCache cache;
  const ExtractionStoreContext context{.epochs = {}, .current = [] { return AccountEpochs{}; }, .cache = &cache,
                                       .zone = zone, .now_ms = kStoreNow};
  SourceOutcome failed{.failed = true, .source = source, .model = "m", .error = "model timed out", .raw_reply = "{"};
  auto stored = store_extraction_outcome(conn, failed, context);
  ASSERT_TRUE(stored) << stored.error().what();
  EXPECT_EQ(stored->stored.error, "model timed out");
  EXPECT_EQ(stored->stored.added + stored->stored.updated, 0u);
  const char* source_row =
      "SELECT source_kind || ':' || source_id || ':' || content_hash || ':' || ifnull(skipped_reason, '-') || ':' || "
      "ifnull(raw_json, '-') || ':' || ifnull(error, '-') || ':' || prompt_version || ':' || extracted_at AS v FROM "
      "radar_todo_sources";
  EXPECT_EQ(rows(source_row), "thread:t1:h1:-:{:model timed out:2:" + std::to_string(kStoreNow));
  EXPECT_EQ(text("SELECT count(*) FROM radar_todos"), "0");

  // The thread's sender is muted: the candidate is dropped and the source is recorded as muted.
  exec("INSERT INTO radar_todo_mutes (sender_email, mode, created_at) VALUES ('ann@example.com', 'mute', 1);");
  TodoCandidate candidate;
  candidate.title = "Send the deck";
  candidate.confidence = 0.9;
  SourceOutcome muted{.failed = false, .source = source, .model = "m",
                      .parsed = ParsedTodoReply{R"([{"title":"Send the deck"}])", {candidate}}};
  exec(message_row("m1", "t1", " Ann@Example.com", kStoreNow));
  stored = store_extraction_outcome(conn, muted, context);
  ASSERT_TRUE(stored) << stored.error().what();
  EXPECT_EQ(stored->stored.added, 0u);
  EXPECT_EQ(rows(source_row), "thread:t1:h1:muted:[{\"title\":\"Send the deck\"}]:-:2:" + std::to_string(kStoreNow));
  EXPECT_EQ(text("SELECT count(*) FROM radar_todos"), "0");

  // A muted record whose mute no longer holds is not written, so the source stays pending.
  exec("DELETE FROM radar_todo_mutes; DELETE FROM radar_todo_sources;");
  auto profile = learning_profile_for_pass(cache, conn, kStoreNow);
  ASSERT_TRUE(profile) << profile.error().what();
  TodoSourceRecord record{.prompt_version = std::nullopt, .source_kind = "thread", .source_id = "t1",
                          .content_hash = "h1", .model = std::nullopt, .skipped_reason = "muted",
                          .raw_json = std::nullopt, .error = std::nullopt};
  EXPECT_EQ(*record_todo_sources(conn, {record}, **profile, kStoreNow), 0u);
  EXPECT_EQ(text("SELECT count(*) FROM radar_todo_sources"), "0");
}

}  // namespace
}  // namespace tavrin::memory::radar::extraction
