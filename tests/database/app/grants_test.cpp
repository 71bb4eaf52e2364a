// Artifact grant records on one encrypted app database per test.
#include "database/app/grants.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/app/app_records_fixture.hpp"

namespace tavrin::database::app {
namespace {

class GrantsTest : public testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }

  std::optional<std::string> state(const char* thread, const char* artifact, const char* method) {
    auto got = run_current_thread(get_artifact_grant_state(db(), thread, artifact, method));
    EXPECT_TRUE(got) << got.error().what();
    return got ? *got : std::nullopt;
  }
  std::vector<std::string> granted(const char* thread, const char* artifact) {
    auto got = run_current_thread(list_granted_artifact_methods(db(), thread, artifact));
    EXPECT_TRUE(got) << got.error().what();
    return got ? *got : std::vector<std::string>{};
  }
  void upsert(const char* thread, const char* artifact, const char* method, const char* st, std::int64_t at) {
    auto done = run_current_thread(upsert_artifact_grant(db(), thread, artifact, method, st, at));
    EXPECT_TRUE(done) << done.error().what();
  }
};

TEST_F(GrantsTest, KeepsOneRecordPerCapabilityWithTheLastDecision) {
  EXPECT_EQ(state("t", "a", "http.get"), std::nullopt);
  upsert("t", "a", "http.get", "granted", 1);
  EXPECT_EQ(granted("t", "a"), std::vector<std::string>{"http.get"});
  upsert("t", "a", "http.get", "revoked", 2);
  EXPECT_EQ(state("t", "a", "http.get"), "revoked");
  EXPECT_EQ(value("SELECT count(*) || ':' || max(updated_at) FROM artifact_grants"), "1:2");
  EXPECT_TRUE(granted("t", "a").empty());

  // Any other state fails on the table's check and changes nothing.
  auto pending = run_current_thread(upsert_artifact_grant(db(), "t", "a", "http.get", "pending", 3));
  ASSERT_FALSE(pending);
  EXPECT_NE(pending.error().what().find("CHECK constraint failed"), std::string::npos) << pending.error().what();
  EXPECT_EQ(state("t", "a", "http.get"), "revoked");
}

TEST_F(GrantsTest, ListsGrantedMethodsOfOneArtifactInByteOrder) {
  for (const char* method : {"b", "A", "a"}) upsert("t", "a", method, "granted", 1);
  upsert("t", "a", "c", "revoked", 1);
  upsert("t", "other", "b", "granted", 1);
  upsert("u", "a", "z", "granted", 1);
  EXPECT_EQ(granted("t", "a"), (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_EQ(granted("t", "other"), std::vector<std::string>{"b"});
  EXPECT_TRUE(granted("t", "none").empty());
}

}  // namespace
}  // namespace tavrin::database::app
