// The recent chats' model choices and the protected-action compare-and-set, on one encrypted app database
// per test.
#include "database/app/model_choices_and_action_state.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/app/app_records_fixture.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::database::app {
namespace {

class ModelChoicesAndActionState : public testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }
};

TEST_F(ModelChoicesAndActionState, RecentChoicesNewestActivityFirstAndOnlyThreadsWithOne) {
  exec("INSERT INTO threads (id, agent_id, model_json, created_at, last_message_at) VALUES "
       "('a','default','\"m-a\"',1,5), ('b','default',NULL,9,99), ('c','default','\"m-c\"',2,5), "
       "('d','default','\"m-d\"',0,9)");
  auto all = run_current_thread(recent_thread_model_choices(db(), 50));
  ASSERT_TRUE(all) << all.error().what();
  EXPECT_EQ(*all, (std::vector<std::string>{"\"m-d\"", "\"m-c\"", "\"m-a\""}));
  auto two = run_current_thread(recent_thread_model_choices(db(), 2));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::string>{"\"m-d\"", "\"m-c\""}));
}

TEST_F(ModelChoicesAndActionState, OnlyTheExpectedStateMovesAndOneRacerWins) {
  using S = ProtectedActionState;
  Status created = run_current_thread(create_protected_action(
      db(), {.id = "a", .run_id = "r", .connection_id = "c", .connection_generation = 1, .provider_id = "gh",
             .operation = "issues.create", .action_digest = std::string(64, 'e')},
      std::make_shared<test::ManualClock>(test::ManualClock::at_unix_seconds(1000))));
  ASSERT_TRUE(created) << created.error().what();
  auto row = [&] { return value("SELECT state || '/' || decision || '/' || updated_at FROM integration_actions"); };

  // Two moves out of pending: the one that runs second finds the state changed and moves nothing.
  auto race = run_current_thread([&]() -> Task<std::vector<std::int64_t>> {
    Task<Result<std::int64_t>> approve = set_protected_action_state(db(), "a", S::Pending, S::Approved, 1005);
    Task<Result<std::int64_t>> deny = set_protected_action_state(db(), "a", S::Pending, S::Denied, 1006);
    auto first = co_await std::move(approve);
    auto second = co_await std::move(deny);
    co_return std::vector<std::int64_t>{first.value_or(-1), second.value_or(-1)};
  }());
  EXPECT_EQ(race, (std::vector<std::int64_t>{1, 0}));
  EXPECT_EQ(row(), "approved/approved/1005");

  // Leaving a state other than pending keeps the decision; an older time keeps updated_at.
  auto moved = run_current_thread(set_protected_action_state(db(), "a", S::Approved, S::Submitting, 900));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(row(), "submitting/approved/1005");
  auto missing = run_current_thread(set_protected_action_state(db(), "gone", S::Pending, S::Approved, 2000));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0);
}

}  // namespace
}  // namespace tavrin::database::app
