#include "database/vec.hpp"

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "db_test_support.hpp"

namespace tavrin::database {
namespace vec_test {

using testing::TempDir;

TEST(VecExtension, MissingLibraryNamesTheFileAndPlainDatabasesStillOpen) {
  TempDir dir;
  auto missing = dir / "nowhere/vec0.so";
  auto registered = register_vec_extension_from(missing);
  ASSERT_FALSE(registered);
  EXPECT_NE(registered.error().what().find(missing.string()), std::string::npos) << registered.error().what();

  auto conn = Connection::open(dir / "plain.sqlite");
  ASSERT_TRUE(conn) << conn.error().what();
  EXPECT_TRUE(conn->exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('x');"));
}

TEST(VecExtension, LibraryBesideTheProgramGivesEveryConnectionVec0) {
  auto registered = register_vec_extension();
  ASSERT_TRUE(registered) << registered.error().what();
  ASSERT_TRUE(register_vec_extension());  // a second registration is harmless

  TempDir dir;
  auto conn = Connection::open(dir / "vec.sqlite").value();
  ASSERT_TRUE(conn.exec(
      "CREATE VIRTUAL TABLE v USING vec0(embedding float[3]);"
      "INSERT INTO v(rowid, embedding) VALUES (1, '[1,0,0]'), (2, '[0,1,0]'), (3, '[0.9,0.1,0]');"));
  auto nearest = conn.query_text(
      "SELECT group_concat(rowid) FROM (SELECT rowid FROM v WHERE embedding MATCH '[1,0,0]' AND k = 2 "
      "ORDER BY distance)");
  ASSERT_TRUE(nearest) << nearest.error().what();
  EXPECT_EQ(*nearest, "1,3");
}

}  // namespace vec_test
}  // namespace tavrin::database
