#include "database/connection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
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

// Texts bound in place store as text, the empty one too (a null pointer would make it NULL), and each run
// stores the bytes bound for it.
TEST(Connection, UnownedTextsBindAsText) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (s TEXT)"));
  auto insert = conn.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert);
  std::string text = "first";
  for (std::string_view bound : {std::string_view(text), std::string_view(), std::string_view("h\0i", 3)}) {
    ASSERT_TRUE(insert->bind_unowned(1, bound));
    ASSERT_TRUE(insert->run());
  }
  text = "later";  // after the run, the stored row no longer depends on the buffer
  auto select = conn.prepare("SELECT s, typeof(s) FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  std::vector<std::pair<std::string, std::string>> rows;
  while (select->step().value()) rows.emplace_back(select->get_text(0).value(), select->get_text(1).value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"first", "text"}, {"", "text"}, {std::string("h\0i", 3), "text"}};
  EXPECT_EQ(rows, expected);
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

// A body that throws: the transaction is rolled back before the exception goes on to the caller.
TEST(Connection, TransactionRollsBackWhenItsBodyThrows) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (v INTEGER)"));
  auto throwing = [](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(c.exec("INSERT INTO t VALUES (1)"));
    throw std::runtime_error("type must be string, but is null");
  };
  EXPECT_THROW((void)with_immediate_transaction(conn, throwing), std::runtime_error);
  EXPECT_TRUE(conn.autocommit());
  EXPECT_THROW((void)with_deferred_transaction(conn, throwing), std::runtime_error);
  EXPECT_TRUE(conn.autocommit());
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM t").value_or(-1), 0);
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

// The SQL text of every statement the connection holds, kept or handed out, sorted.
std::vector<std::string> live_statements(const Connection& conn) {
  std::vector<std::string> texts;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.raw(), nullptr); s != nullptr; s = sqlite3_next_stmt(conn.raw(), s)) {
    texts.emplace_back(sqlite3_sql(s));
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST(StatementCache, AStatementComesBackResetAndUnboundForEachUse) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  constexpr std::string_view kById = "SELECT v, ?2 FROM t WHERE id >= ?1 ORDER BY id";

  sqlite3_stmt* first = nullptr;
  {
    auto stmt = conn.prepare(kById).value();
    first = stmt.raw();
    ASSERT_TRUE(stmt.bind(1, 2));
    ASSERT_TRUE(stmt.bind(2, "bound"));
    ASSERT_TRUE(stmt.step().value());  // left in the middle of its rows
    EXPECT_EQ(stmt.get_text(0).value(), "b");
  }
  for (auto [from, want] : {std::pair{1, "a"}, std::pair{3, "c"}}) {
    auto stmt = conn.prepare(kById).value();
    EXPECT_EQ(stmt.raw(), first);
    ASSERT_TRUE(stmt.bind(1, from));
    ASSERT_TRUE(stmt.step().value());
    EXPECT_EQ(stmt.get_text(0).value(), want);
    EXPECT_TRUE(stmt.column_is_null(1)) << "the previous use's ?2 is still bound";
  }

  // A schema change re-prepares the kept statement instead of failing it.
  ASSERT_TRUE(conn.exec("ALTER TABLE t ADD COLUMN w TEXT"));
  auto all = conn.prepare("SELECT * FROM t").value();
  ASSERT_TRUE(all.step().value());
  all = Statement();
  ASSERT_TRUE(conn.exec("ALTER TABLE t ADD COLUMN x TEXT"));
  all = conn.prepare("SELECT * FROM t").value();
  ASSERT_TRUE(all.step().value());
  EXPECT_EQ(all.column_count(), 4);
  // Helpers and one-statement scripts share the kept statements.
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM t").value(), 3);
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM t").value(), 3);
  EXPECT_EQ(std::ranges::count(live_statements(conn), std::string("SELECT count(*) FROM t")), 1);
}

TEST(StatementCache, ANestedQueryWithTheSameTextGetsItsOwnStatement) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1), (2), (3)"));
  constexpr std::string_view kIds = "SELECT id FROM t WHERE id >= ?1 ORDER BY id";

  auto outer = conn.prepare(kIds).value();
  ASSERT_TRUE(outer.bind(1, 1));
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  while (outer.step().value()) {
    std::int64_t id = outer.get_int64(0).value();
    auto inner = conn.prepare(kIds).value();
    EXPECT_NE(inner.raw(), outer.raw());
    ASSERT_TRUE(inner.bind(1, id));
    while (inner.step().value()) pairs.emplace_back(id, inner.get_int64(0).value());
  }
  EXPECT_EQ(pairs, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 3}, {3, 3}}));
  outer = Statement();
  // Only one statement per text is kept; the nested ones were finalized.
  EXPECT_EQ(std::ranges::count(live_statements(conn), std::string(kIds)), 1);
}

TEST(StatementCache, AFailedStepLeavesTheKeptStatementUsable) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  constexpr std::string_view kInsert = "INSERT INTO t VALUES (?1, ?2)";
  {
    auto stmt = conn.prepare(kInsert).value();
    ASSERT_TRUE(stmt.bind(1, 1));
    ASSERT_TRUE(stmt.bind(2, "a"));
    ASSERT_TRUE(stmt.run());
  }
  {
    auto stmt = conn.prepare(kInsert).value();
    ASSERT_TRUE(stmt.bind(1, 1));
    ASSERT_TRUE(stmt.bind(2, "b"));
    auto dup = stmt.step();  // given back after the failure without a reset of its own
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().what(), "UNIQUE constraint failed: t.id");
    EXPECT_EQ(sqlite_result_code(dup.error()), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  {
    auto stmt = conn.prepare(kInsert).value();
    ASSERT_TRUE(stmt.bind(1, 2));
    auto missing = stmt.step();  // ?2 from the failed use must not linger
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().what(), "NOT NULL constraint failed: t.v");
  }
  auto stmt = conn.prepare(kInsert).value();
  ASSERT_TRUE(stmt.bind(1, 2));
  ASSERT_TRUE(stmt.bind(2, "c"));
  ASSERT_TRUE(stmt.run());

  // The same through exec, which keeps a one-statement script.
  constexpr std::string_view kFixed = "INSERT INTO t VALUES (9, 'z')";
  ASSERT_TRUE(conn.exec(kFixed));
  auto again = conn.exec(kFixed);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), "UNIQUE constraint failed: t.id");
  ASSERT_TRUE(conn.exec("DELETE FROM t WHERE id = 9"));
  EXPECT_TRUE(conn.exec(kFixed));
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM t").value(), 3);
  EXPECT_EQ(std::ranges::count(live_statements(conn), std::string(kFixed)), 1);
}

TEST(StatementCache, KeepsABoundedNumberDroppingTheLeastRecentlyUsed) {
  auto conn = open_memory();
  auto sql = [](std::size_t i) { return fmt::format("SELECT {}", i); };
  for (std::size_t i = 0; i < Connection::kCachedStatements; ++i) ASSERT_TRUE(conn.query_int64(sql(i)));
  ASSERT_TRUE(conn.query_int64(sql(0)));  // now the most recent
  for (std::size_t i = 0; i < 10; ++i) ASSERT_TRUE(conn.query_int64(sql(1000 + i)));

  auto live = live_statements(conn);
  EXPECT_EQ(live.size(), Connection::kCachedStatements);
  EXPECT_TRUE(std::ranges::binary_search(live, sql(0)));
  for (std::size_t i = 1; i <= 10; ++i) EXPECT_FALSE(std::ranges::binary_search(live, sql(i))) << sql(i);
  EXPECT_TRUE(std::ranges::binary_search(live, sql(11)));

  // Statements that act while prepared (pragmas, the key among them) or name files are never kept,
  // and neither are scripts of several statements.
  ASSERT_TRUE(conn.exec("PRAGMA user_version = 3"));
  EXPECT_EQ(conn.query_int64("  /* c */ pragma user_version").value(), 3);
  ASSERT_TRUE(conn.exec("ATTACH ':memory:' AS other"));
  ASSERT_TRUE(conn.exec("DETACH other"));
  ASSERT_TRUE(conn.exec("VACUUM"));
  ASSERT_TRUE(conn.exec("SELECT 1; SELECT 2;"));
  live = live_statements(conn);
  for (const auto& text : live) {
    EXPECT_EQ(text.find("ragma"), std::string::npos) << text;
    EXPECT_EQ(text.find("ATTACH"), std::string::npos) << text;
    EXPECT_EQ(text.find("VACUUM"), std::string::npos) << text;
    EXPECT_NE(text, "SELECT 1;");
  }
  EXPECT_TRUE(std::ranges::binary_search(live, std::string("DETACH other")));
}

TEST(StatementCache, ClosingFinalizesWhatItKept) {
  TempDir dir;
  auto opened = Connection::open(dir / "t.sqlite").value();
  ASSERT_TRUE(opened.exec("CREATE TABLE t (v INTEGER)"));
  ASSERT_TRUE(opened.exec("INSERT INTO t VALUES (1)"));
  Connection conn = std::move(opened);  // statements stay tied to the moved connection
  EXPECT_EQ(conn.query_int64("SELECT v FROM t").value(), 1);
  auto held = conn.prepare("SELECT v FROM t").value();
  ASSERT_FALSE(live_statements(conn).empty());

  auto busy = conn.close();
  ASSERT_FALSE(busy);
  EXPECT_EQ(sqlite_primary_code(busy.error()), SQLITE_BUSY);
  held = Statement();
  auto closed = conn.close();
  EXPECT_TRUE(closed) << closed.error().what();
  EXPECT_FALSE(conn.is_open());

  // A statement that outlives its connection is finalized on its own, after the connection is gone.
  auto other = std::make_optional(Connection::open(dir / "t.sqlite").value());
  auto orphan = other->prepare("SELECT v FROM t").value();
  other.reset();
  ASSERT_TRUE(orphan.step().value());
  EXPECT_EQ(orphan.get_int64(0).value(), 1);
}

}  // namespace connection_test
}  // namespace tavrin::database
