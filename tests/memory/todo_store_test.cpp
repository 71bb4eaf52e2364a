#include "memory/radar/todos/store.hpp"

#include <gtest/gtest.h>

namespace tavrin::memory::radar::todos {
namespace {

// A private in-memory database holding the tables a test names.
class InMemoryStore : public ::testing::Test {
 protected:
  database::Connection conn;
  void create(const char* schema) {
    auto opened = database::Connection::open(std::string(":memory:"));
    ASSERT_TRUE(opened) << opened.error().what();
    conn = std::move(*opened);
    ASSERT_TRUE(conn.exec(schema));
  }
};

class ManualTodo : public InMemoryStore {
 protected:
  void SetUp() override {
    create(
        "CREATE TABLE radar_todos (id TEXT PRIMARY KEY, title TEXT NOT NULL, kind TEXT NOT NULL, status TEXT NOT "
        "NULL, due_at INTEGER, due_all_day INTEGER NOT NULL DEFAULT 0, due_inferred INTEGER NOT NULL DEFAULT 0, "
        "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, decided_at INTEGER)");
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

// The sender preference tables as far as the reversal statements touch them.
class SenderMuteReversal : public InMemoryStore {
 protected:
  void SetUp() override {
    create(
        "CREATE TABLE radar_todo_mutes (sender_email TEXT PRIMARY KEY, created_at INTEGER NOT NULL, mode TEXT NOT "
        "NULL DEFAULT 'mute', source_feedback_id INTEGER, previous_mode TEXT);"
        "CREATE TABLE radar_todo_feedback (id INTEGER PRIMARY KEY AUTOINCREMENT, todo_id TEXT NOT NULL, action TEXT "
        "NOT NULL, reason TEXT, at INTEGER NOT NULL, sender_email TEXT, source_kind TEXT);"
        "CREATE TABLE radar_messages (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, from_email TEXT, is_from_me "
        "INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE radar_todo_sources (source_kind TEXT NOT NULL, source_id TEXT NOT NULL, skipped_reason TEXT, "
        "raw_json TEXT, PRIMARY KEY (source_kind, source_id));"
        "CREATE TABLE radar_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO radar_meta VALUES ('todos.pending_sources', '4'), ('other', 'x');");
  }
  std::string text(const std::string& sql) {
    auto value = conn.query_text("SELECT CAST((" + sql + ") AS TEXT)");
    return value ? *value : "error: " + value.error().what();
  }
};

TEST_F(SenderMuteReversal, UnmuteRecordsTheReviewAndForgetsTheSendersSkips) {
  ASSERT_TRUE(conn.exec(
      "INSERT INTO radar_todo_mutes (sender_email, created_at, mode) VALUES ('ana@example.com', 1, 'normal');"
      "INSERT INTO radar_messages VALUES ('m1', 't-ana', ' Ana@Example.com ', 0), ('m2', 't-mine', "
      "'ana@example.com', 1);"
      "INSERT INTO radar_todo_sources VALUES ('thread', 't-ana', 'muted', NULL), ('thread', 't-mine', 'muted', NULL),"
      "('event', 'e1', 'learned_skip', '{\"todos\":[{\"person_email\":\"ANA@example.com\"}]}'),"
      "('event', 'e2', 'other_reason', '{\"person_email\":\"ana@example.com\"}'),"
      "('event', 'e3', 'muted', 'not json')"));
  ASSERT_TRUE(unmute_sender(conn, "ana@example.com", 77));
  EXPECT_EQ(text("SELECT count(*) FROM radar_todo_mutes"), "0") << "removed whatever its mode";
  EXPECT_EQ(text("SELECT group_concat(source_id, ' ') FROM (SELECT source_id FROM radar_todo_sources ORDER BY 1)"),
            "e2 e3 t-mine")
      << "only skips as muted or learned, of threads the sender wrote or answers naming them";
  EXPECT_EQ(text("SELECT group_concat(key) FROM radar_meta"), "other");

  ASSERT_TRUE(unmute_sender(conn, "bo@example.com", 78));
  EXPECT_EQ(text("SELECT group_concat(todo_id || '|' || action || '|' || sender_email || '|' || source_kind || '|' || "
                 "at, ' ') FROM radar_todo_feedback"),
            "sender:ana@example.com|unmute|ana@example.com|message|77 "
            "sender:bo@example.com|unmute|bo@example.com|message|78")
      << "a sender without a preference still gets its review row";
}

TEST_F(SenderMuteReversal, UndoRestoresReplacedModesAndDropsCreatedOnes) {
  ASSERT_TRUE(conn.exec(
      "INSERT INTO radar_todo_mutes VALUES ('was-normal@example.com', 1, 'mute', 9, 'normal'),"
      "('new@example.com', 2, 'mute', 9, NULL), ('other@example.com', 3, 'mute', 8, NULL)"));
  ASSERT_TRUE(undo_sender_mute(conn, 9));
  EXPECT_EQ(text("SELECT group_concat(sender_email || '|' || mode || '|' || quote(source_feedback_id) || '|' || "
                 "quote(previous_mode), ' ') FROM (SELECT * FROM radar_todo_mutes ORDER BY 1)"),
            "other@example.com|mute|8|NULL was-normal@example.com|normal|NULL|NULL");
  ASSERT_TRUE(undo_sender_mute(conn, 12345));
  EXPECT_EQ(text("SELECT count(*) FROM radar_todo_mutes"), "2") << "an id no preference carries changes nothing";

  ASSERT_TRUE(conn.exec("DROP TABLE radar_todo_mutes"));
  auto failed = undo_sender_mute(conn, 9);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().what().find("no such table"), std::string::npos) << failed.error().what();
}

}  // namespace
}  // namespace tavrin::memory::radar::todos
