// The memory database's statements for its neighbours: a Radar sync run's completion and the page
// kinds with backlink counts that vault retrieval reads.
#include <algorithm>

#include <gtest/gtest.h>

#include "database/app/app_records_fixture.hpp"
#include "database/vault/page_rows.hpp"
#include "database/vault/radar_sync_runs.hpp"

namespace tavrin::database::vault {
namespace {

class MemoryStatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(std::string(":memory:"));
    ASSERT_TRUE(conn);
    conn_ = std::move(*conn);
    ASSERT_TRUE(conn_.exec(
        "CREATE TABLE radar_sync_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at INTEGER NOT NULL, "
        "finished_at INTEGER, trigger TEXT NOT NULL, ok INTEGER, error TEXT, report_json TEXT);"
        "CREATE TABLE pages (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL DEFAULT 'note');"
        "CREATE TABLE links (src_page INTEGER, dst_page INTEGER, link_type TEXT);"));
  }
  Connection conn_;
};

TEST_F(MemoryStatementsTest, FinishingASyncRunWritesItsOutcome) {
  ASSERT_TRUE(conn_.exec("INSERT INTO radar_sync_runs (started_at, trigger) VALUES (1, 'timer')"));
  EXPECT_EQ(finish_sync_run(conn_, {.run_id = 1, .finished_at = 9, .trigger = "manual", .ok = false,
                                    .error = std::nullopt, .report_json = "{}"}),
            1);
  EXPECT_EQ(testing::first_value(conn_, "SELECT finished_at || trigger || ok || coalesce(error, 'NULL') || report_json "
                                        "FROM radar_sync_runs"),
            "9manual0NULL{}");
  EXPECT_EQ(
      finish_sync_run(conn_, {.run_id = 2, .finished_at = 9, .trigger = "t", .ok = true, .error = "e", .report_json = "{}"}),
      0);
}

TEST_F(MemoryStatementsTest, PageKindsCountEveryLinkThatTargetsAPage) {
  ASSERT_TRUE(conn_.exec("INSERT INTO pages (kind) VALUES ('note'), ('person'), ('note');"
                         "INSERT INTO links VALUES (1, 2, 'mention'), (3, 2, 'related'), (2, 1, 'x'), (1, NULL, 'x');"));
  auto rows = fetch_page_kinds_and_inbound_counts(conn_, page_kinds_and_inbound_counts_sql(4), {1, 2, 3, 99});
  ASSERT_TRUE(rows) << rows.error().what();
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(*rows, (std::vector<PageKindAndInbound>{{1, "note", 1}, {2, "person", 2}, {3, "note", 0}}));

  EXPECT_FALSE(fetch_page_kinds_and_inbound_counts(conn_, page_kinds_and_inbound_counts_sql(2), {1}));
}

}  // namespace
}  // namespace tavrin::database::vault
