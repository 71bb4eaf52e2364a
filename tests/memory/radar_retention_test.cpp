// The pass-start expiry and pruning on a private index: which suggestions expire, which decided to-dos,
// review rows and source rows go, and what stays at the exact edges.
#include <gtest/gtest.h>

#include "memory/radar/extraction/retention.hpp"
#include "radar_fixture.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

constexpr std::int64_t kPruneNow = 1'800'000'000'000;
constexpr std::int64_t kSuggestionWeek = 604'800'000;
constexpr std::int64_t kDecidedMonth = 2'592'000'000;
constexpr std::int64_t kReviewQuarter = 7'776'000'000;

class Retention : public RadarIndex {
 protected:
  void todo(std::string_view id, std::string_view status, std::int64_t created, std::int64_t updated) {
    exec("INSERT INTO radar_todos (id, title, kind, status, created_at, updated_at) VALUES ('" + std::string(id) +
         "', 'Title " + std::string(id) + "', 'ask', '" + std::string(status) + "', " + std::to_string(created) +
         ", " + std::to_string(updated) + ");");
  }
  void source(std::string_view kind, std::string_view id) {
    exec("INSERT INTO radar_todo_sources (source_kind, source_id, content_hash, extracted_at) VALUES ('" +
         std::string(kind) + "', '" + std::string(id) + "', 'h', 1);");
  }
};

TEST_F(Retention, ExpiresWeekOldSuggestionsAndPrunesOnlyPastTheirEdges) {
  todo("s_edge", "suggested", kPruneNow - kSuggestionWeek, kPruneNow - kSuggestionWeek);
  todo("s_old", "suggested", kPruneNow - kSuggestionWeek - 1, kPruneNow - kSuggestionWeek - 1);
  todo("a_year", "accepted", kPruneNow - 365 * 86'400'000LL, kPruneNow - 365 * 86'400'000LL);
  todo("m_year", "accepted", 1, 1);
  exec("UPDATE radar_todos SET kind = 'manual' WHERE id = 'm_year'");
  for (const char* status : {"dismissed", "expired", "done"}) {
    todo(std::string(status) + "_old", status, 1, kPruneNow - kDecidedMonth - 1);
    todo(std::string(status) + "_edge", status, 1, kPruneNow - kDecidedMonth);
  }
  exec("INSERT INTO radar_todo_feedback (todo_id, action, at) VALUES ('x', 'accept', " +
       std::to_string(kPruneNow - kReviewQuarter - 1) + "), ('y', 'done', " + std::to_string(kPruneNow - kReviewQuarter) + ");");
  exec(message_row("m1", "t_kept", "ann@example.com", 1));
  exec("INSERT INTO radar_events (id, calendar_id, account, start_ms, end_ms, content_hash, first_seen_at, "
       "last_seen_at) VALUES ('e_kept', 'c', 'me@example.com', 1, 2, 'h', 1, 1);");
  source("thread", "t_kept");
  source("thread", "t_gone");
  source("event", "e_kept");
  source("event", "e_gone");
  // A thread id that is only an event's (or the reverse) does not keep the row.
  source("thread", "e_kept");

  auto expired = expire_and_prune_todos(conn, kPruneNow);
  ASSERT_TRUE(expired) << expired.error().what();
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ((*expired)[0].id, "s_old");
  EXPECT_EQ((*expired)[0].title, "Title s_old");

  EXPECT_EQ(rows("SELECT id || '=' || status || '@' || updated_at || '/' || ifnull(decided_at, '-') AS v FROM "
                 "radar_todos ORDER BY id"),
            "a_year=accepted@" + std::to_string(kPruneNow - 365 * 86'400'000LL) + "/-;dismissed_edge=dismissed@" +
                std::to_string(kPruneNow - kDecidedMonth) + "/-;done_edge=done@" + std::to_string(kPruneNow - kDecidedMonth) +
                "/-;expired_edge=expired@" + std::to_string(kPruneNow - kDecidedMonth) + "/-;m_year=accepted@1/-;s_edge=suggested@" +
                std::to_string(kPruneNow - kSuggestionWeek) + "/-;s_old=expired@" + std::to_string(kPruneNow) + "/" + std::to_string(kPruneNow));
  // The expiry's own review row has no reason; the review row exactly 90 days old stays.
  EXPECT_EQ(rows("SELECT todo_id || ':' || action || ':' || ifnull(reason, '-') || ':' || at AS v FROM "
                 "radar_todo_feedback ORDER BY id"),
            "y:done:-:" + std::to_string(kPruneNow - kReviewQuarter) + ";s_old:expire:-:" + std::to_string(kPruneNow));
  EXPECT_EQ(rows("SELECT source_kind || ':' || source_id AS v FROM radar_todo_sources ORDER BY 1"),
            "event:e_kept;thread:t_kept");

  // Nothing left to expire: the step still answers, with an empty list, and a second run removes nothing.
  auto again = expire_and_prune_todos(conn, kPruneNow);
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(text("SELECT count(*) FROM radar_todos"), "7");
}

}  // namespace
}  // namespace tavrin::memory::radar::extraction