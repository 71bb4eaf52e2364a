// Tree listing entries and captured sources, read from objects or pairs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/small_records.hpp"

namespace tavrin::mcp {
namespace {

TEST(SmallRecords, TreeEntriesKeepPathAndTypeOnly) {
  auto response = parse_github_tree_response(
      R"({"sha":"x","tree":[{"path":"SKILL.md","mode":"100644","type":"blob","sha":"s","size":12},["docs","tree"]],)"
      R"("truncated":false})");
  ASSERT_TRUE(response) << response.error().what();
  EXPECT_EQ(response->tree, (std::vector<GitHubTreeEntry>{{"SKILL.md", "blob"}, {"docs", "tree"}}));
  EXPECT_FALSE(response->truncated);
  const char* refused[] = {
      R"({"tree":[{"path":"a","path":"b","type":"blob"}],"truncated":false})",
      R"({"tree":[{"path":"a"}],"truncated":false})",
      R"({"tree":[{"path":1,"type":"blob"}],"truncated":false})",
      R"({"tree":[["a"]],"truncated":false})",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_github_tree_response(text)) << text;
}

TEST(SmallRecords, ASourceCaptureMayLackItsLabelButNotItsText) {
  for (const char* text : {R"({"label":null,"text":"t"})", R"({"text":"t","other":1})", R"([null,"t"])"}) {
    auto capture = parse_source_capture(text);
    ASSERT_TRUE(capture) << text << ": " << capture.error().what();
    EXPECT_EQ(*capture, (SourceCapture{std::nullopt, "t"})) << text;
  }
  EXPECT_EQ(*parse_source_capture(R"(["Inbox","t"])"), (SourceCapture{"Inbox", "t"}));
  auto missing = parse_source_capture(R"({"label":"l"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "missing field `text`");
  EXPECT_FALSE(parse_source_capture(R"({"text":"a","text":"b"})"));
  EXPECT_FALSE(parse_source_capture(R"({"label":5,"text":"t"})"));
}

}  // namespace
}  // namespace tavrin::mcp
