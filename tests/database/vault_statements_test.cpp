// The memory database's statements for its neighbours: a Radar sync run's completion.
#include <gtest/gtest.h>

#include "database/app/app_records_fixture.hpp"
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
        "finished_at INTEGER, trigger TEXT NOT NULL, ok INTEGER, error TEXT, report_json TEXT);"));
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

}  // namespace
}  // namespace tavrin::database::vault
