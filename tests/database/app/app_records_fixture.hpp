// One encrypted app database per test, opened through the program's own set-up in the test's private
// app data root, with small helpers to arrange rows and read them back as text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/storage_test_support.hpp"

namespace tavrin::database::testing {

// Column 0 of the first row as text ("NULL" for NULL, "no row" when none), or the error's text.
inline std::string first_value(Connection& c, const std::string& sql) {
  auto stmt = c.prepare(sql);
  if (!stmt) return "error: " + stmt.error().what();
  auto row = stmt->step();
  if (!row) return "error: " + row.error().what();
  if (!*row) return "no row";
  if (stmt->column_is_null(0)) return "NULL";
  if (stmt->column_type(0) == ColumnType::Integer) return std::to_string(*stmt->get_int64(0));
  auto text = stmt->get_text(0);
  return text ? *text : "error: " + text.error().what();
}

class AppRecordsTest : public StorageTest {
 protected:
  std::filesystem::path file() const { return data_root() / "profiles" / "records" / "data" / "app.sqlite"; }

  // The desktop set-up of the profile's database (or a helper process's); the handle stays in db_.
  void open(bool helper = false) {
    auto opened = run_current_thread(app::open_app_database_connection(file(), keys_, helper));
    ASSERT_TRUE(opened) << opened.error().what();
    db_.emplace(std::move(*opened));
  }

  app::AppDatabase& db() { return *db_; }

  void exec(const std::string& sql) {
    auto done = db_->connection().call_blocking([&](Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << sql << ": " << done.error().what();
  }
  std::string value(const std::string& sql) {
    auto read = db_->connection().call_blocking([&](Connection& c) -> Result<std::string> { return first_value(c, sql); });
    return read ? *read : read.error().what();
  }

  // The test's own keys, for the running user's folders: every open here seals and reads with them.
  storage::DeviceFileKey keys_;
  std::optional<app::AppDatabase> db_;
};

}  // namespace tavrin::database::testing
