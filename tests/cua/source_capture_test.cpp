// A recorded action's captured source, read from an object or a pair.
#include <gtest/gtest.h>

#include "cua/recorder.hpp"

namespace tavrin::cua {
namespace {

TEST(SourceCapture, MayLackItsLabelButNotItsText) {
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
  EXPECT_FALSE(parse_source_capture(R"(["t"])"));
}

}  // namespace
}  // namespace tavrin::cua
