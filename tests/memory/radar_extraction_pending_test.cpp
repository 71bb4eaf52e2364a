// The pending sources of the to-do extraction and the skip rules, on a private memory index.
#include <gtest/gtest.h>

#include "memory/radar/extraction/pending.hpp"
#include "memory/radar/extraction/result_store.hpp"
#include "memory/radar/extraction/retention.hpp"
#include "radar_fixture.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

constexpr std::int64_t kPendingNow = 1'800'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

class Pending : public RadarIndex {
 protected:
  std::vector<std::string> ids() {
    auto pending = compute_pending_sources(conn, kPendingNow);
    EXPECT_TRUE(pending) << pending.error().what();
    std::vector<std::string> out;
    if (pending) {
      for (const PendingSource& s : *pending) out.push_back(s.kind + ":" + s.id);
    }
    return out;
  }
  std::string hash_of(std::string_view thread) {
    auto pending = compute_pending_sources(conn, kPendingNow);
    for (const PendingSource& s : *pending) {
      if (s.id == thread) return s.content_hash;
    }
    return "";
  }
  void record(std::string_view kind, std::string_view id, std::string_view hash, std::string_view columns,
              std::string_view values) {
    exec("INSERT INTO radar_todo_sources (source_kind, source_id, content_hash, extracted_at" + std::string(columns) +
         ") VALUES ('" + std::string(kind) + "', '" + std::string(id) + "', '" + std::string(hash) + "', " +
         std::to_string(kPendingNow - kHour) + std::string(values) + ")");
  }
};

TEST_F(Pending, TheRulesOfARecordedThread) {
  struct Case {
    const char* name;
    std::string columns;
    std::string values;
    std::int64_t extracted_ago;
    bool pending;
  };
  const Case cases[] = {
      {"empty reply, prompt 2", ", raw_json, prompt_version", ", '[]', 2", kHour, false},
      {"empty reply, prompt 1", ", raw_json, prompt_version", ", '[]', 1", kHour, true},
      {"empty reply, no prompt", ", raw_json", ", '[]'", kHour, true},
      {"skipped", ", raw_json, skipped_reason", ", '[]', 'muted'", kHour, false},
      {"failed 5h59", ", error", ", 'boom'", 6 * kHour - 60'000, false},
      {"failed 6h+1ms", ", error", ", 'boom'", 6 * kHour + 1, true},
  };
  exec(message_row("m1", "t1", "ana@example.com", kPendingNow - kHour));
  const std::string hash = hash_of("t1");
  ASSERT_EQ(hash.size(), 64u);
  for (const Case& c : cases) {
    exec("DELETE FROM radar_todo_sources");
    record("thread", "t1", hash, c.columns, c.values);
    exec("UPDATE radar_todo_sources SET extracted_at = " + std::to_string(kPendingNow - c.extracted_ago));
    EXPECT_EQ(!ids().empty(), c.pending) << c.name;
  }
  exec("DELETE FROM radar_todo_sources");
  record("thread", "t1", hash, ", raw_json, prompt_version", ", '[]', 1");
  exec(todo_row("d", "dismissed", ", thread_id", ", 't1'"));
  EXPECT_TRUE(ids().empty());  // a to-do from it, even dismissed
  exec("UPDATE radar_messages SET subject = 'Changed'");
  EXPECT_EQ(ids(), std::vector<std::string>{"thread:t1"});
  exec("UPDATE radar_messages SET subject = ''");
  exec("UPDATE radar_messages SET label_ids_json = '[\"X\"]'");
  EXPECT_TRUE(ids().empty());  // labels are not content
}

TEST_F(Pending, OrderWindowAndCounts) {
  exec(message_row("b1", "tb", "x@example.com", kPendingNow - 2 * kHour));
  exec(message_row("c1", "tc", "x@example.com", kPendingNow - kHour));
  exec(message_row("a1", "ta", "x@example.com", kPendingNow - kHour));
  auto event = [&](std::string_view id, std::int64_t start, std::string_view status) {
    exec("INSERT INTO radar_events (id, calendar_id, account, start_ms, end_ms, content_hash, first_seen_at, "
         "last_seen_at, status) VALUES ('" +
         std::string(id) + "', 'c', 'me@example.com', " + std::to_string(start) + ", " + std::to_string(start + 1) +
         ", 'h', 1, 1, '" + std::string(status) + "')");
  };
  event("later", kPendingNow + kHour, "confirmed");
  event("23h-ago", kPendingNow - 23 * kHour, "confirmed");
  event("25h-ago", kPendingNow - 25 * kHour, "confirmed");
  event("cancelled", kPendingNow, "cancelled");
  EXPECT_EQ(ids(), (std::vector<std::string>{"thread:ta", "thread:tc", "thread:tb", "event:23h-ago", "event:later"}));

  auto counted = store_pending_counts(conn, kPendingNow, true, false);
  ASSERT_TRUE(counted) << counted.error().what();
  EXPECT_EQ(*counted, 3u);
  EXPECT_EQ(text("SELECT value FROM radar_meta WHERE key = 'todos.pending_sources'"), R"({"events":2,"threads":3})");

  ASSERT_TRUE(record_extraction_status(conn, 5, std::string("boom")));
  EXPECT_EQ(text("SELECT value FROM radar_meta WHERE key = 'todos.last_extract_error'"), "boom");
  ASSERT_TRUE(record_extraction_status(conn, 6, std::nullopt));
  EXPECT_EQ(text("SELECT count(*) FROM radar_meta WHERE key = 'todos.last_extract_error'"), "0");
  EXPECT_EQ(text("SELECT value FROM radar_meta WHERE key = 'todos.last_extract_at'"), "6");
}

TEST_F(Pending, LoadingKeepsChosenSourcesThatStillExist) {
  exec(message_row("m2", "t1", "b@example.com", 20));
  exec(message_row("m1", "t1", "a@example.com", 10));
  exec(message_row("m3", "t2", "c@example.com", 30));
  exec("INSERT INTO radar_events (id, calendar_id, account, summary, start_ms, end_ms, content_hash, first_seen_at, "
       "last_seen_at, status) VALUES ('e1', 'c', 'me@example.com', 'Review', 100, 200, 'eh', 1, 1, 'confirmed')");
  exec("INSERT INTO radar_events (id, calendar_id, account, summary, start_ms, end_ms, content_hash, first_seen_at, "
       "last_seen_at, status) VALUES ('e0', 'c', 'me@example.com', 'Plan', 300, 400, 'e0h', 1, 1, 'confirmed')");
  // Chosen earliest start first: e1 before e0, although e0 sorts first by id.
  const std::vector<SelectedSource> chosen{{"thread", "t2", "h2"}, {"thread", "gone", "hg"}, {"thread", "t1", "h1"},
                                           {"event", "e1", "eh"},  {"event", "gone", "hx"},  {"event", "e0", "e0h"}};
  auto loaded = load_todo_sources(conn, chosen);
  ASSERT_TRUE(loaded) << loaded.error().what();
  std::vector<std::string> seen;
  for (const ExtractionSource& source : *loaded) {
    std::string line = source.kind + ":" + source.id + ":" + source.content_hash;
    for (const ExtractionMessage& m : source.messages) line += ":" + m.id + "<" + m.from_email;
    if (source.event) line += ":" + source.event->summary + "@" + std::to_string(source.event->start_ms);
    seen.push_back(std::move(line));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"thread:t2:h2:m3<c@example.com",
                                            "thread:t1:h1:m1<a@example.com:m2<b@example.com", "event:e1:eh:Review@100",
                                            "event:e0:e0h:Plan@300"}));
}

TEST(TodoSkipReason, Threads) {
  auto msg = [](std::string from, bool list = false, std::string subject = "", bool me = false) {
    return PendingMessage{.from_email = std::move(from), .subject = std::move(subject), .text = "hello",
                          .calendar_method = std::nullopt, .text_length = 5, .is_from_me = me,
                          .is_list_mail = list, .is_empty = false};
  };
  LearningProfile profile;
  profile.senders["skip@x.com"] = {.sender = "skip@x.com", .accepted = 0, .dismissed = 3};
  profile.senders["two@x.com"] = {.sender = "two@x.com", .accepted = 0, .dismissed = 2};
  profile.senders["liked@x.com"] = {.sender = "liked@x.com", .accepted = 1, .dismissed = 10};
  profile.muted.insert("muted@x.com");
  struct Case {
    const char* name;
    std::vector<PendingMessage> messages;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"list mail", {msg("news@x.com", true)}, "list_mail"},
      {"list mail asking for payment", {msg("news@x.com", true, "Payment due")}, std::nullopt},
      {"list mail from an accepted sender", {msg("liked@x.com", true)}, std::nullopt},
      {"no-reply", {msg("noreply@x.com"), msg("no-reply@y.com")}, "no_reply"},
      {"no-reply answered by the user", {msg("noreply@x.com"), msg("me@example.com", false, "", true)}, std::nullopt},
      {"muted", {msg("Muted@X.com")}, "muted"},
      {"learned skip", {msg("skip@x.com")}, "learned_skip"},
      {"two dismissals", {msg("two@x.com")}, std::nullopt},
  };
  for (const Case& c : cases) {
    PendingSource source{.kind = "thread", .id = "t", .content_hash = "h", .messages = c.messages,
                         .event_empty = false, .newest = 0};
    EXPECT_EQ(todo_skip_reason(source, profile), c.reason) << c.name;
  }
  PendingSource empty_event{.kind = "event", .id = "e", .content_hash = "h", .messages = {}, .event_empty = true,
                            .newest = 0};
  EXPECT_EQ(todo_skip_reason(empty_event, profile), "empty");
}

}  // namespace
}  // namespace tavrin::memory::radar::extraction

namespace tavrin::memory::radar::extraction {
namespace {

constexpr std::int64_t kDayMillis = 86'400'000;

TEST_F(Pending, ExpiryAndRetention) {
  auto todo = [&](std::string_view id, std::string_view status, std::int64_t created, std::int64_t updated) {
    exec("INSERT INTO radar_todos (id, title, kind, status, created_at, updated_at) VALUES ('" + std::string(id) +
         "', 'T " + std::string(id) + "', 'ask', '" + std::string(status) + "', " + std::to_string(created) + ", " +
         std::to_string(updated) + ")");
  };
  todo("week", "suggested", kPendingNow - 7 * kDayMillis, 1);
  todo("week+1ms", "suggested", kPendingNow - 7 * kDayMillis - 1, 1);
  todo("old-accepted", "accepted", kPendingNow - 365 * kDayMillis, kPendingNow - 365 * kDayMillis);
  todo("old-dismissed", "dismissed", 1, kPendingNow - 30 * kDayMillis - 1);
  exec("INSERT INTO radar_todo_feedback (todo_id, action, at) VALUES ('old-dismissed', 'dismiss', " +
       std::to_string(kPendingNow - 89 * kDayMillis) + "), ('x', 'dismiss', " +
       std::to_string(kPendingNow - 90 * kDayMillis - 1) + ")");
  exec(message_row("m1", "kept", "a@example.com", 1));
  record("thread", "kept", "h", "", "");
  record("thread", "gone", "h", "", "");
  record("event", "gone", "h", "", "");

  auto expired = expire_and_prune_todos(conn, kPendingNow);
  ASSERT_TRUE(expired) << expired.error().what();
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ((*expired)[0].id, "week+1ms");
  EXPECT_EQ((*expired)[0].title, "T week+1ms");
  EXPECT_EQ(rows("SELECT id || ':' || status || ':' || ifnull(decided_at, '-') AS v FROM radar_todos ORDER BY id"),
            "old-accepted:accepted:-;week:suggested:-;week+1ms:expired:" + std::to_string(kPendingNow));
  EXPECT_EQ(rows("SELECT todo_id || ':' || action || ':' || ifnull(reason, '-') AS v FROM radar_todo_feedback ORDER BY id"),
            "old-dismissed:dismiss:-;week+1ms:expire:-");
  EXPECT_EQ(rows("SELECT source_kind || ':' || source_id AS v FROM radar_todo_sources"), "thread:kept");
}

}  // namespace
}  // namespace tavrin::memory::radar::extraction
