// The stored draft and its records: the exact file a new recording writes, defaults of an older file,
// what makes the file unreadable, and the review warnings a preview carries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cua/recorded_action_json.hpp"
#include "cua/recording_draft/draft.hpp"

namespace tavrin::cua {
namespace {

constexpr const char* kId = "0b8a7c36-8f0e-4c1e-9a4e-5b7f7e1c2d3a";

TEST(StoredDraft, NewDraftIsWrittenExactly) {
  StoredDraft stored = new_stored_draft(kId, "  Note the sum  ", false);
  EXPECT_EQ(stored_draft_text(stored),
            std::string(R"({"schemaVersion":1,"draft":{"id":")") + kId +
                R"(","revision":0,"goal":"Note the sum","details":"","actionsOnly":false,"phase":"capturing",)"
                R"("actionCount":0,"preview":null,"savedName":null},"actions":[],"publishName":null})");
  auto again = parse_stored_draft(stored_draft_text(stored));
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(*again, stored);
}

TEST(StoredDraft, ReadsDefaultsAndRefusesWhatIsNotADraft) {
  const std::string minimal =
      R"({"schemaVersion":7,"draft":{"id":"i","revision":4,"goal":"g","details":"","phase":{"review":null},)"
      R"("actionCount":2,"extra":1},"actions":[],"later":true})";
  auto read = parse_stored_draft(minimal);
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(read->schema_version, 7u);
  EXPECT_EQ(read->draft.phase, DraftPhase::review);
  EXPECT_FALSE(read->draft.actions_only);
  EXPECT_FALSE(read->draft.preview);
  EXPECT_FALSE(read->publish_name);

  struct Case {
    std::string text;
    const char* error;
  };
  const std::string draft = R"({"id":"i","revision":0,"goal":"g","details":"","phase":"context","actionCount":0})";
  const Case cases[] = {
      {R"({"schemaVersion":1,"draft":{"id":"i","revision":0,"details":"","phase":"context","actionCount":0},)"
       R"("actions":[]})",
       "missing field `goal`"},
      {R"({"schemaVersion":1,"draft":{"id":"i","revision":0,"goal":"g","details":"","phase":"paused",)"
       R"("actionCount":0},"actions":[]})",
       "unknown variant `paused`, expected one of `capturing`, `context`, `synthesizing`, `review`, `saved`"},
      {R"({"schemaVersion":1,"draft":)" + draft + R"(,"actions":[],"actions":[]})", "duplicate field `actions`"},
      {R"({"schemaVersion":1,"draft":)" + draft + R"(})", "missing field `actions`"},
      {R"({"schemaVersion":-1,"draft":)" + draft + R"(,"actions":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"schemaVersion":1,"draft":)" + draft + R"(,"actions":[]} [])", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_stored_draft(c.text);
    ASSERT_FALSE(parsed) << c.text;
    if (*c.error) {
      EXPECT_EQ(parsed.error().what(), c.error) << c.text;
    }
  }
}

TEST(RecordingPreview, KeepsItsWarningsAndSidecarThroughTheFile) {
  StoredDraft stored = new_stored_draft(kId, "g", true);
  stored.draft.phase = DraftPhase::review;
  stored.draft.preview = RecordingPreview{
      .name = "note-sum",
      .body = "1. Type",
      .sidecar = ReplayWorkflow{.name = "note-sum", .steps = {ReplayStep{.action_type = "type", .app = "mousepad"}}},
      .warnings = {StepsKeptAsRecorded{"mousepad"}, IntentUnverified{}, Unresolved{"b"}, Unresolved{"a"},
                   DocumentTypedVerbatim{"mousepad"}},
  };
  const std::string text = stored_draft_text(stored);
  EXPECT_NE(text.find(R"("sidecar":{"name":"note-sum","recordedAt":"","steps":[{"actionType":"type")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("warnings":[{"kind":"stepsKeptAsRecorded","app":"mousepad"},{"kind":"intentUnverified"},)"
                      R"({"kind":"unresolved","requirement":"b"},{"kind":"unresolved","requirement":"a"},)"
                      R"({"kind":"documentTypedVerbatim","app":"mousepad"}])"),
            std::string::npos)
      << text;
  auto again = parse_stored_draft(text);
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(*again, stored);
}

TEST(ReviewWarning, ReadsTaggedObjects) {
  auto read = [](const char* text) { return review_warning_from_json(*parse_record_json(text)); };
  EXPECT_EQ(*read(R"({"app":"calc","kind":"documentTypedVerbatim"})"), ReviewWarning(DocumentTypedVerbatim{"calc"}));
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind":"stepsKeptAsRecorded"})", "missing field `app`"},
      {R"({"kind":"later","app":"a"})",
       "unknown variant `later`, expected one of `stepsKeptAsRecorded`, `documentTypedVerbatim`, "
       "`intentUnverified`, `unresolved`"},
      {R"({"requirement":"r"})", "missing field `kind`"},
      {R"("unresolved")", "invalid type: string \"unresolved\", expected internally tagged enum ReviewWarning"},
  };
  for (const Case& c : cases) {
    auto warning = read(c.text);
    ASSERT_FALSE(warning) << c.text;
    EXPECT_EQ(warning.error().what(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tavrin::cua
