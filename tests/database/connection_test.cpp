#include "database/connection.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "db_test_support.hpp"

namespace tavrin::database {
namespace connection_test {

using testing::TempDir;

Connection open_memory() {
  auto conn = Connection::open(std::string(":memory:"));
  EXPECT_TRUE(conn) << conn.error().what();
  return std::move(*conn);
}

TEST(Connection, BindsAndReadsEveryType) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (i INTEGER, d REAL, s TEXT, b BLOB, n TEXT)"));
  auto insert = conn.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(insert);
  const std::uint8_t bytes[] = {0, 1, 2, 255};
  ASSERT_TRUE(insert->bind(1, std::int64_t{1} << 40));
  ASSERT_TRUE(insert->bind(2, 2.5));
  ASSERT_TRUE(insert->bind(3, std::string_view("h\0llo", 5)));
  ASSERT_TRUE(insert->bind_blob(4, std::span<const std::uint8_t>(bytes)));
  ASSERT_TRUE(insert->bind(5, std::optional<std::string>{}));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(conn.changes(), 1);
  EXPECT_EQ(conn.last_insert_rowid(), 1);

  // An empty blob stays a blob, not NULL.
  ASSERT_TRUE(conn.exec("DELETE FROM t"));
  insert->clear_bindings();
  ASSERT_TRUE(insert->bind(1, std::optional<std::int64_t>{7}));
  ASSERT_TRUE(insert->bind(2, 2.5));
  ASSERT_TRUE(insert->bind(3, std::string_view("h\0llo", 5)));
  ASSERT_TRUE(insert->bind_blob(4, std::span<const std::uint8_t>()));
  ASSERT_TRUE(insert->run());

  auto select = conn.prepare("SELECT i, d, s, b, n FROM t");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->step().value(), true);
  EXPECT_EQ(select->get_int64(0).value(), 7);
  EXPECT_EQ(select->get_double(1).value(), 2.5);
  EXPECT_EQ(select->get_text(2).value(), std::string("h\0llo", 5));
  EXPECT_EQ(select->column_type(3), ColumnType::Blob);
  EXPECT_TRUE(select->get_blob(3).value().empty());
  EXPECT_EQ(select->get_optional_text(4).value(), std::nullopt);
  EXPECT_EQ(select->get_optional_int64(0).value(), std::optional<std::int64_t>(7));

  auto wrong = select->get_int64(4);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().what(), "Invalid column type Null at index: 4, name: n");
  EXPECT_FALSE(select->get_text(0));
  EXPECT_EQ(select->step().value(), false);
}

TEST(Connection, ErrorsKeepSqliteMessageAndExtendedCode) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1, 'a')"));

  auto dup = conn.exec("INSERT INTO t VALUES (1, 'b')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().what(), "UNIQUE constraint failed: t.id");
  EXPECT_EQ(sqlite_result_code(dup.error()), SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(sqlite_primary_code(dup.error()), SQLITE_CONSTRAINT);

  auto syntax = conn.prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().what(), "near \"SELEC\": syntax error");
  EXPECT_EQ(sqlite_result_code(syntax.error()), SQLITE_ERROR);

  // A script stops at its first failing statement.
  auto script = conn.exec("INSERT INTO t VALUES (2, 'x'); INSERT INTO t VALUES (3, NULL); INSERT INTO t VALUES (4, 'y');");
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().what(), "NOT NULL constraint failed: t.v");
  auto count = conn.query_int64("SELECT count(*) FROM t");
  EXPECT_EQ(count.value(), 2);

  auto none = conn.query_text("SELECT v FROM t WHERE id = 99");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "Query returned no rows");
  EXPECT_EQ(sqlite_result_code(none.error()), std::nullopt);
}

TEST(Connection, OpenFailureIsSqliteError) {
  TempDir dir;
  auto conn = Connection::open(dir / "missing/sub/db.sqlite");
  ASSERT_FALSE(conn);
  EXPECT_EQ(sqlite_primary_code(conn.error()), SQLITE_CANTOPEN);
}

TEST(Connection, CloseRefusesWhileStatementsLive) {
  auto conn = open_memory();
  auto stmt = conn.prepare("SELECT 1");
  ASSERT_TRUE(stmt);
  auto closed = conn.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(sqlite_primary_code(closed.error()), SQLITE_BUSY);
  EXPECT_TRUE(conn.is_open());
  *stmt = Statement();
  EXPECT_TRUE(conn.close());
  EXPECT_FALSE(conn.is_open());
}

TEST(Connection, ImmediateTransactionCommitsOrRollsBack) {
  TempDir dir;
  auto conn = Connection::open(dir / "t.sqlite").value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (v INTEGER)"));

  auto ok = with_immediate_transaction(conn, [](Connection& c) -> Result<int> {
    TAVRIN_RETURN_IF_ERROR(c.exec("INSERT INTO t VALUES (1)"));
    return 42;
  });
  EXPECT_EQ(ok.value(), 42);

  auto failed = with_immediate_transaction(conn, [](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(c.exec("INSERT INTO t VALUES (2)"));
    return fail("body failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "body failed");
  EXPECT_TRUE(conn.autocommit());
  auto count = conn.query_text("SELECT group_concat(v) FROM t");
  EXPECT_EQ(count.value(), "1");

  // Another connection holding the write lock: BEGIN IMMEDIATE fails busy and the body never runs.
  auto other = Connection::open(dir / "t.sqlite").value();
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  bool ran = false;
  auto busy = with_immediate_transaction(conn, [&](Connection&) -> Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(busy);
  EXPECT_EQ(sqlite_primary_code(busy.error()), SQLITE_BUSY);
  EXPECT_FALSE(ran);
  ASSERT_TRUE(other.exec("ROLLBACK"));
}

TEST(Connection, KeyedConnectionRefusesTracing) {
  auto conn = open_memory();
  std::vector<std::string> seen;
  ASSERT_TRUE(conn.set_trace([&](std::string_view sql) { seen.emplace_back(sql); }));
  ASSERT_TRUE(conn.exec("SELECT 1"));
  EXPECT_EQ(seen, std::vector<std::string>{"SELECT 1"});

  conn.mark_keyed();  // also removes the installed trace
  ASSERT_TRUE(conn.exec("SELECT 2"));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(conn.set_trace([&](std::string_view sql) { seen.emplace_back(sql); }));
}

}  // namespace connection_test
}  // namespace tavrin::database
