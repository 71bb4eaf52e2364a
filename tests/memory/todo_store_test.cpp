#include "memory/radar/todos/store.hpp"

#include <gtest/gtest.h>

namespace tavrin::memory::radar::todos {
namespace {

class ManualTodo : public ::testing::Test {
 protected:
  database::Connection conn;
  void SetUp() override {
    auto opened = database::Connection::open(std::string(":memory:"));
    ASSERT_TRUE(opened) << opened.error().what();
    conn = std::move(*opened);
    ASSERT_TRUE(conn.exec(
        "CREATE TABLE radar_todos (id TEXT PRIMARY KEY, title TEXT NOT NULL, kind TEXT NOT NULL, status TEXT NOT "
        "NULL, due_at INTEGER, due_all_day INTEGER NOT NULL DEFAULT 0, due_inferred INTEGER NOT NULL DEFAULT 0, "
        "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, decided_at INTEGER)"));
  }
  std::string row(std::string_view id) {
    auto statement = conn.prepare(
        "SELECT title || '|' || kind || '|' || status || '|' || ifnull(due_at, 'null') || '|' || due_all_day || "
        "'|' || due_inferred || '|' || created_at || '|' || updated_at || '|' || decided_at FROM radar_todos WHERE "
        "id = ?1");
    EXPECT_TRUE(statement);
    EXPECT_TRUE(statement->bind(1, id));
    auto text = statement->query_text();
    return text ? *text : text.error().what();
  }
};

TEST_F(ManualTodo, InsertsAnAcceptedManualTodoWithOrWithoutADueTime) {
  ASSERT_TRUE(insert_manual_todo(conn, "t1", "Pay rent", 1767225600000, 1767000000000));
  ASSERT_TRUE(insert_manual_todo(conn, "t2", "Call Ana", std::nullopt, 1767000000001));
  EXPECT_EQ(row("t1"), "Pay rent|manual|accepted|1767225600000|1|0|1767000000000|1767000000000|1767000000000");
  EXPECT_EQ(row("t2"), "Call Ana|manual|accepted|null|1|0|1767000000001|1767000000001|1767000000001");

  auto duplicate = insert_manual_todo(conn, "t1", "Again", std::nullopt, 1);
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().what().find("UNIQUE constraint failed"), std::string::npos) << duplicate.error().what();
}

}  // namespace
}  // namespace tavrin::memory::radar::todos
