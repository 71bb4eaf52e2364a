// A private in-memory memory index with every migration applied, and short SQL helpers, for the Radar
// store and route tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "database/db.hpp"
#include "database/vault/migrations.hpp"

namespace tavrin::memory::radar {

class RadarIndex : public ::testing::Test {
 protected:
  database::Connection conn;

  void SetUp() override {
    auto opened = database::Connection::open(std::string(":memory:"));
    ASSERT_TRUE(opened) << opened.error().what();
    conn = std::move(*opened);
    auto migrated = database::run_migrations(conn, database::vault::MEMORY_MIGRATIONS);
    ASSERT_TRUE(migrated) << migrated.error().what();
  }
  void exec(std::string_view sql) {
    auto done = conn.exec(sql);
    ASSERT_TRUE(done) << done.error().what() << "\n" << sql;
  }
  // One value as text ("null" for NULL), or the error.
  std::string text(std::string_view sql) {
    auto value = conn.query_text("SELECT ifnull(CAST((" + std::string(sql) + ") AS TEXT), 'null')");
    return value ? *value : "error: " + value.error().what();
  }
  // The column named v of every row, joined by ";".
  std::string rows(std::string_view sql) {
    return text("SELECT group_concat(v, ';') FROM (" + std::string(sql) + ")");
  }
  std::int64_t learning_revision() {
    return std::stoll(text("SELECT value FROM radar_meta WHERE key = 'todos.learning_revision'"));
  }
};

}  // namespace tavrin::memory::radar

namespace tavrin::memory::radar {

// Rows of the Radar cache and to-do tables with only the columns a test cares about.
inline std::string message_row(std::string_view id, std::string_view thread, std::string_view from,
                               std::int64_t at, bool from_me = false) {
  return "INSERT INTO radar_messages (id, thread_id, account, from_email, internal_date, is_from_me, content_hash, "
         "first_seen_at, last_seen_at) VALUES ('" +
         std::string(id) + "', '" + std::string(thread) + "', 'me@example.com', '" + std::string(from) + "', " +
         std::to_string(at) + ", " + (from_me ? "1" : "0") + ", 'h', 1, 1);";
}

// A to-do created and updated at 1; `columns` and `values` add further columns, e.g. ", person_email" and
// ", 'a@b.c'".
inline std::string todo_row(std::string_view id, std::string_view status, std::string_view columns = "",
                            std::string_view values = "") {
  return "INSERT INTO radar_todos (id, title, kind, status, created_at, updated_at" + std::string(columns) +
         ") VALUES ('" + std::string(id) + "', 'Title " + std::string(id) + "', 'ask', '" + std::string(status) +
         "', 1, 1" + std::string(values) + ");";
}

}  // namespace tavrin::memory::radar
