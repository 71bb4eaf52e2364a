// One artifact entry of a channel turn as its version row, and one unreadable attachment as text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/conversations/turn_artifacts.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;

TEST(TurnArtifacts, EntryBecomesAModelVersionRow) {
  struct Case {
    json entry;
    std::string artifact_id;
    std::string kind;
    std::string title;
    std::optional<std::string> language;
  };
  const Case cases[] = {
      {{{"relPath", "docs/Report.PDF"}, {"commitSha", "ab"}}, "Report.PDF", "file", "Report.PDF", "pdf"},
      {{{"relPath", "out/"}, {"commitSha", "ab"}, {"kind", "dir"}}, "out", "dir", "out", std::nullopt},
      {{{"relPath", R"(a\b\README)"}, {"commitSha", "ab"}, {"title", "Read me"}}, "README", "file", "Read me", std::nullopt},
      {{{"relPath", "notes."}, {"commitSha", "ab"}, {"kind", 3}, {"title", false}}, "notes.", "file", "notes.", std::nullopt},
  };
  for (const Case& c : cases) {
    auto row = parse_artifact_entry("t1", std::string("m1"), c.entry, 1234);
    ASSERT_TRUE(row) << c.entry;
    EXPECT_EQ(row->thread_id, "t1");
    EXPECT_EQ(row->artifact_id, c.artifact_id) << c.entry;
    EXPECT_EQ(row->source, "model");
    EXPECT_EQ(row->kind, c.kind) << c.entry;
    EXPECT_EQ(row->title, c.title) << c.entry;
    EXPECT_EQ(row->language, c.language) << c.entry;
    EXPECT_EQ(row->rel_path, c.entry["relPath"].get<std::string>());
    EXPECT_EQ(row->commit_sha, "ab");
    EXPECT_EQ(row->created_at, 1234);
    EXPECT_EQ(row->source_message_id, "m1");
  }
  EXPECT_FALSE(parse_artifact_entry("t", std::nullopt, {{"relPath", "a"}}, 0));
  EXPECT_FALSE(parse_artifact_entry("t", std::nullopt, {{"relPath", "a"}, {"commitSha", 5}}, 0));
  EXPECT_FALSE(parse_artifact_entry("t", std::nullopt, json::array(), 0));
}

TEST(TurnArtifacts, UnreadableAttachmentNamesTheFileAndItsError) {
  auto part = [](json data) { return json{{"type", "data-channel-attachment"}, {"data", std::move(data)}}; };
  EXPECT_EQ(describe_unreadable_attachment(part({{"filename", R"(say "hi".txt)"}, {"error", "timeout"}})),
            R"("say \"hi\".txt" (timeout))");
  EXPECT_EQ(describe_unreadable_attachment(part({{"filename", "a.pdf"}, {"error", ""}})), R"("a.pdf")");
  EXPECT_EQ(describe_unreadable_attachment(part({{"filename", "ü.pdf"}, {"error", std::string(300, 'e')}})),
            "\"ü.pdf\" (" + std::string(240, 'e') + ")");
  EXPECT_EQ(describe_unreadable_attachment(part({{"filename", 7}})), std::nullopt);
  EXPECT_EQ(describe_unreadable_attachment(json{{"type", "x"}}), std::nullopt);
}

TEST(TurnArtifacts, EveryAcceptedFileOfTheMessagesArtifactParts) {
  const json parts = json::array({
      {{"type", "text-delta"}, {"data", {{"files", {{{"relPath", "x.txt"}, {"commitSha", "0"}}}}}}},
      {{"type", "data-artifacts"}},                                             // no /data/files: skipped
      {{"type", "data-artifacts"}, {"data", {{"files", {{"relPath", "y"}}}}}},  // not an array: skipped
      {{"type", "data-artifacts"}, {"data", {{"files", {{{"relPath", "a/b.md"}, {"commitSha", "c1"}},
                                                        {{"relPath", 5}},
                                                        {{"relPath", "c.md"}, {"commitSha", "c2"}}}}}}},
      {{"type", "data-artifacts"}, {"data", {{"files", {{{"relPath", "d.txt"}, {"commitSha", "c3"}}}}}}},
  });
  auto rows = build_artifact_associations(parts, "t", "m", 9);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].rel_path, "a/b.md");
  EXPECT_EQ(rows[1].rel_path, "c.md");
  EXPECT_EQ(rows[2].rel_path, "d.txt");
  EXPECT_EQ(rows[2].source_message_id, "m");
  EXPECT_EQ(rows[2].thread_id, "t");
  EXPECT_TRUE(build_artifact_associations(json::array({parts[0], parts[1]}), "t", "m", 9).empty());
}

TEST(AllowedNumbers, DigitsBeforeASuffixPerEntry) {
  EXPECT_EQ(allowed_number_digits("+49 170 1234567, 15551234@s.whatsapp.net,abc@x, 4477:12,"),
            (std::vector<std::string>{"491701234567", "15551234", "4477"}));
  EXPECT_TRUE(allowed_number_digits("").empty());
}

}  // namespace
}  // namespace tavrin::channels
