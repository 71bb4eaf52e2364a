#include "database/row_reader.hpp"

#include <gtest/gtest.h>

#include "database/app/bound_statement.hpp"

namespace tavrin::database {
namespace row_reader_test {

struct Item {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  std::optional<double> weight;
};

Item read_item(RowReader& row) {
  return Item{.id = row.int64("id"),
              .name = row.text("name"),
              .note = row.optional_text("note"),
              .weight = row.optional_real("weight")};
}

class RowReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(std::string(":memory:"));
    ASSERT_TRUE(opened) << opened.error().what();
    conn_ = std::move(*opened);
    ASSERT_TRUE(conn_.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, note TEXT, weight REAL);"
                           "INSERT INTO items VALUES (1, 'one', NULL, 0.5), (2, 'two', 'kept', NULL)"));
  }

  Statement prepare(std::string_view sql) {
    auto stmt = conn_.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().what();
    return std::move(*stmt);
  }

  Connection conn_;
};

TEST_F(RowReaderTest, CollectsEveryRowByColumnName) {
  // The columns come in another order than the record's fields: they are found by name.
  Statement stmt = prepare("SELECT weight, note, name, id FROM items ORDER BY id");
  auto items = collect_rows<Item>(stmt, read_item);
  ASSERT_TRUE(items) << items.error().what();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].id, 1);
  EXPECT_EQ((*items)[0].name, "one");
  EXPECT_EQ((*items)[0].note, std::nullopt);
  EXPECT_EQ((*items)[0].weight, 0.5);
  EXPECT_EQ((*items)[1].note, "kept");
  EXPECT_EQ((*items)[1].weight, std::nullopt);

  Statement none = prepare("SELECT id, name, note, weight FROM items WHERE id > 9");
  auto empty = collect_rows<Item>(none, read_item);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(RowReaderTest, ReadColumnsFillsConsecutiveColumnsByTypeAndStopsAtTheFirstItCannotRead) {
  Statement stmt = prepare("SELECT 'skipped', id, name, note, weight, 'after' FROM items WHERE id = 1");
  auto stepped = stmt.step();
  ASSERT_TRUE(stepped && *stepped);
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> note = "stale";
  double weight = 0;
  Status read = app::read_columns(stmt, 1, id, name, note, weight);
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(id, 1);
  EXPECT_EQ(name, "one");
  EXPECT_EQ(note, std::nullopt);
  EXPECT_EQ(weight, 0.5);

  // The NULL note is no text: the read fails there and leaves the later columns' variables alone.
  std::string text = "before";
  std::optional<std::string> later = "untouched";
  EXPECT_FALSE(app::read_columns(stmt, 3, text, later));
  EXPECT_EQ(text, "before");
  EXPECT_EQ(later, "untouched");
}

TEST_F(RowReaderTest, TheFirstFailureOfARowIsTheAnswer) {
  struct Case {
    std::string_view sql;
    std::string error;
  };
  const Case cases[] = {
      // A required column that is NULL, then columns the query lacks.
      {"SELECT id, note AS name FROM items WHERE id = 1", "Invalid column type Null at index: 1, name: name"},
      // A column the query lacks, then others it lacks too.
      {"SELECT id FROM items", "Invalid column name: name"},
      // Text where an integer is required, then a well-formed row.
      {"SELECT 'x' AS id, 'n' AS name, NULL AS note, NULL AS weight", "Invalid column type Text at index: 0, name: id"},
  };
  for (const Case& c : cases) {
    Statement stmt = prepare(c.sql);
    auto items = collect_rows<Item>(stmt, read_item);
    ASSERT_FALSE(items) << c.sql;
    EXPECT_EQ(items.error().what(), c.error) << c.sql;
  }

  // A column that failed wins over what the mapper made of the empty value it got instead.
  Statement stmt = prepare("SELECT NULL AS name");
  auto checked = collect_rows<std::string>(stmt, [](RowReader& row) -> Result<std::string> {
    std::string name = row.text("name");
    if (name.empty()) return fail("empty name");
    return name;
  });
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().what(), "Invalid column type Null at index: 0, name: name");
}

TEST_F(RowReaderTest, FirstRowReadsOneRowOrNone) {
  Statement stmt = prepare("SELECT id, name, note, weight FROM items ORDER BY id");
  auto first = first_row<Item>(stmt, read_item);
  ASSERT_TRUE(first) << first.error().what();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->name, "one");

  Statement none = prepare("SELECT count(*) FROM items WHERE id > 9 GROUP BY id");
  auto missing = first_row<std::int64_t>(none, [](RowReader& row) { return row.int64(0); });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // A mapper over the statement itself answers its own failure.
  Statement counted = prepare("SELECT count(*) FROM items");
  auto refused = first_row<std::int64_t>(counted, [](const Statement&) -> Result<std::int64_t> { return fail("no"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "no");
}

TEST_F(RowReaderTest, ForEachRowWalksUntilTheVisitorStops) {
  ASSERT_TRUE(conn_.exec("INSERT INTO items VALUES (3, 'three', NULL, NULL)"));
  Statement stmt = prepare("SELECT id, name FROM items ORDER BY id");
  std::vector<std::string> names;
  // Stopped after the second row: the third is never stepped to.
  ASSERT_TRUE(for_each_row(stmt, [&](RowReader& row) {
    names.push_back(row.text("name"));
    return names.size() < 2 ? RowWalk::next : RowWalk::stop;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  auto after = stmt.step();
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after) << "the walk left the statement on its second row";

  // A visitor answering nothing walks every row; one over the statement answers its own failure, and a
  // column that could not be read ends the walk with that failure.
  Statement every = prepare("SELECT id FROM items ORDER BY id");
  std::int64_t sum = 0;
  ASSERT_TRUE(for_each_row(every, [&](RowReader& row) { sum += row.int64("id"); }));
  EXPECT_EQ(sum, 6);
  Statement refused = prepare("SELECT id FROM items ORDER BY id");
  int visited = 0;
  auto failed = for_each_row(refused, [&](const Statement&) -> Status {
    if (++visited == 2) return fail("no");
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "no");
  EXPECT_EQ(visited, 2);
  Statement unread = prepare("SELECT note FROM items ORDER BY id");
  auto missing = for_each_row(unread, [&](RowReader& row) { names.push_back(row.text("note")); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "Invalid column type Null at index: 0, name: note");
}

TEST_F(RowReaderTest, AStepFailureEndsTheRead) {
  // The second row makes json() fail while stepping, after the first row was read.
  ASSERT_TRUE(conn_.exec("UPDATE items SET note = '{' WHERE id = 2"));
  Statement stmt = prepare("SELECT json(coalesce(note, '1')) AS note FROM items ORDER BY id");
  auto notes = collect_rows<std::string>(stmt, [](RowReader& row) { return row.text("note"); });
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().what(), "malformed JSON");
}

}  // namespace row_reader_test
}  // namespace tavrin::database
