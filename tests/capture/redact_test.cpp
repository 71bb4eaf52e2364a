// What a stored frame never keeps: the texts and the picture's lines masked by kind.
#include "capture/redact.hpp"

#include <stb/stb_image.h>

#include <limits>

#include <gtest/gtest.h>

#include "capture/accessibility.hpp"
#include "cua/computer/live.hpp"

namespace tavrin::capture {
namespace redact_test {

TEST(Redaction, FrameKindsMaskEachFormAndLeaveTheRest) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Contact: alice.smith@example.com or call 415-555-2671", "Contact: [EMAIL] or call [PHONE]"},
      // An address as OCR splits it at a dot, on either side.
      {"from carol. smith@example.com today", "from [EMAIL] today"},
      {"from carol .smith@example.com today", "from [EMAIL] today"},
      {"to ann. b. carol@example.com", "to [EMAIL]"},
      {"Done. Then mail carol@example.com", "Done. Then mail [EMAIL]"},
      // The last word of a sentence before an address stays; split parts after it are still the address's.
      {"Contact me. bob@example.com", "Contact me. [EMAIL]"},
      {"We moved. Write to us. bob@example.com today", "We moved. Write to us. [EMAIL] today"},
      {"Contact me. ann. b. carol@example.com", "Contact me. [EMAIL]"},
      {"Contact: carol. smith@example.com", "Contact: [EMAIL]"},
      {"card 4111 1111 1111 1111", "card [ID]"},
      {"card 4111 1111 1111 1112", "card 4111 1111 1111 1112"},  // fails the check
      {"ssn 123-45-6789.", "ssn [SSN]."},
      {"key sk-proj-abcdefghijklmnopqrstuv end", "key [SECRET] end"},
      {"-----BEGIN RSA PRIVATE KEY-----", "[SECRET]"},
      {"AKIAABCDEFGHIJKLMNOP", "[SECRET]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.c2ln", "jwt [SECRET]"},
      {"call +1 (415) 555-2671", "call [PHONE]"},
      {"London office +44 20 7946 0958, budget", "London office [PHONE], budget"},
      {"Berlin +49 30 901820 today", "Berlin [PHONE] today"},
      {"score +3 1 to 2", "score +3 1 to 2"},  // too few digits for a number
      // The url kind is not among the frame's kinds.
      {"redis://bob:pw@10.0.0.1:6379/0", "redis://bob:pw@10.0.0.1:6379/0"},
      {"Contact: [EMAIL] or call [PHONE]", "Contact: [EMAIL] or call [PHONE]"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.text, redaction_kinds()).text, c.expected) << c.text;
  // A run of split-looking words takes the address's last few only, and never ends the pattern's search.
  std::string words;
  for (int i = 0; i < 3000; ++i) words += "a. ";
  EXPECT_EQ(redact_text(words + "x@y.example", redaction_kinds()).text, words.substr(0, words.size() - 9) + "[EMAIL]");
  EXPECT_EQ(redact_text("redis://bob:pw@10.0.0.1:6379/0", {"url"}).text, "[URL]");
  EXPECT_EQ(redact_text("mail a@b.example", {}).text, "mail a@b.example");
}

TEST(Redaction, MatchesAreReportedByKindAtTheirOffsets) {
  auto redacted = redact_text("a@b.example 123-45-6789", redaction_kinds());
  ASSERT_EQ(redacted.matches.size(), 2u);
  EXPECT_EQ(redacted.matches[0].kind, "email");
  EXPECT_EQ(redacted.matches[0].start, 0u);
  EXPECT_EQ(redacted.matches[0].end, 11u);
  EXPECT_EQ(redacted.matches[1].kind, "ssn");
}

std::string white_jpeg(std::uint32_t width, std::uint32_t height) {
  platform::DesktopPicture picture{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 255)};
  return cua::computer::encode_screenshot_jpeg(picture).value().bytes;
}

int red_at(const std::string& jpeg, int x, int y) {
  int w = 0, h = 0, n = 0;
  unsigned char* pixels =
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(jpeg.data()), int(jpeg.size()), &w, &h, &n, 3);
  if (pixels == nullptr) return -1;
  int value = pixels[(y * w + x) * 3];
  stbi_image_free(pixels);
  return value;
}

TEST(Redaction, TheLinesWithAFindingArePaintedBlackAndNoFindingKeepsTheBytes) {
  const std::string image = white_jpeg(100, 40);
  CapturedFrame frame{.content_hash = 1,
                      .lines = {{"mail a@b.example", 0.1, 0.0, 0.5, 0.5, 1.0}, {"plain words", 0.1, 0.5, 0.5, 0.5, 1.0}},
                      .image = image,
                      .width = 100,
                      .height = 40};
  std::vector<AccessibilityNode> nodes{{.text = "x@y.example"}, {.role = "button"}};
  std::vector<AccessibilityNode> no_nodes_for_split;
  redact_captured_frame(frame, nodes, redaction_kinds());
  // Only the value goes from a text; its line's picture is painted over whole.
  EXPECT_EQ(frame.lines[0].text, "mail [EMAIL]");
  EXPECT_EQ(frame.lines[1].text, "plain words");
  EXPECT_EQ(nodes[0].text, "[EMAIL]");
  EXPECT_FALSE(nodes[1].text);
  ASSERT_TRUE(frame.image);
  EXPECT_LT(red_at(*frame.image, 30, 10), 40) << "inside the first line's box";
  EXPECT_GT(red_at(*frame.image, 30, 30), 215) << "the clean line stays";
  EXPECT_GT(red_at(*frame.image, 80, 10), 215) << "right of the box";

  CapturedFrame budget{.lines = {{"budget review: bob.jones@example.org 123-45-6789", 0, 0, 1, 1, 1.0}}};
  redact_captured_frame(budget, no_nodes_for_split, redaction_kinds());
  EXPECT_EQ(budget.lines[0].text, "budget review: [EMAIL] [SSN]");

  CapturedFrame clean{.lines = {{"plain words", 0, 0, 1, 1, 1.0}}, .image = image, .width = 100, .height = 40};
  std::vector<AccessibilityNode> no_nodes;
  redact_captured_frame(clean, no_nodes, redaction_kinds());
  EXPECT_EQ(clean.image, image);
}

TEST(Redaction, AValueWrappedOntoTheNextLineOfItsBlockIsMaskedOnBoth) {
  struct Case {
    const char* what;
    std::vector<OcrLine> lines;
    std::vector<std::string> texts;
  } cases[] = {
      {"an address broken after its @",
       {{"write to alice.smith@", 0.1, 0.10, 0.5, 0.05, 1.0}, {"example.com about the budget", 0.1, 0.16, 0.5, 0.05, 1.0}},
       {"write to [EMAIL]", "about the budget"}},
      {"an address split at a dot and broken there",
       {{"ask carol.", 0.1, 0.10, 0.5, 0.05, 1.0}, {"smith@example.com for the budget", 0.1, 0.16, 0.5, 0.05, 1.0}},
       {"ask [EMAIL]", "for the budget"}},
      {"a number broken at a space",
       {{"call +44 20", 0.1, 0.10, 0.5, 0.05, 1.0}, {"7946 0958 for the budget", 0.1, 0.16, 0.5, 0.05, 1.0}},
       {"call [PHONE]", "for the budget"}},
      {"a number broken at its hyphen",
       {{"desk (415) 555-", 0.1, 0.10, 0.5, 0.05, 1.0}, {"2671 budget", 0.1, 0.16, 0.5, 0.05, 1.0}},
       {"desk [PHONE]", "budget"}},
      {"an address cut where OCR misread its rest",
       {{"mail carol. smith@exam", 0.1, 0.10, 0.5, 0.05, 1.0}, {"pre-con now", 0.1, 0.16, 0.5, 0.05, 1.0}},
       {"mail [EMAIL]", "now"}},
      {"an address cut after a sentence",
       {{"Mail me. smith@exam", 0.1, 0.10, 0.5, 0.05, 1.0}, {"pre-con now", 0.1, 0.16, 0.5, 0.05, 1.0}},
       {"Mail me. [EMAIL]", "now"}},
      {"a sentence ending its line above an address",
       {{"Contact me.", 0.1, 0.10, 0.5, 0.05, 1.0}, {"bob@example.com for the budget", 0.1, 0.16, 0.5, 0.05, 1.0}},
       {"Contact me.", "[EMAIL] for the budget"}},
      {"a number cut where OCR misread the next line's first digit",
       {{"please call +44 20 794", 0.1, 0.10, 0.5, 0.05, 1.0}, {"' 0958 today", 0.1, 0.16, 0.5, 0.05, 1.0}},
       {"please call [PHONE]", "today"}},
      {"a short number above digits is no phone",
       {{"room +12", 0.1, 0.10, 0.5, 0.05, 1.0}, {"' 34 today", 0.1, 0.16, 0.5, 0.05, 1.0}},
       {"room +12", "' 34 today"}},
      {"an address whole on its line, then words",
       {{"mail a@b.com", 0.1, 0.10, 0.5, 0.05, 1.0}, {"and budget", 0.1, 0.16, 0.5, 0.05, 1.0}},
       {"mail [EMAIL]", "and budget"}},
      {"lines of two columns are no block",
       {{"alice.smith@", 0.0, 0.10, 0.3, 0.05, 1.0}, {"example.com", 0.6, 0.16, 0.3, 0.05, 1.0}},
       {"alice.smith@", "example.com"}},
      {"lines far apart are no block",
       {{"alice.smith@", 0.1, 0.10, 0.5, 0.05, 1.0}, {"example.com", 0.1, 0.60, 0.5, 0.05, 1.0}},
       {"alice.smith@", "example.com"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturedFrame frame{.lines = c.lines};
    std::vector<AccessibilityNode> none;
    redact_captured_frame(frame, none, redaction_kinds());
    ASSERT_EQ(frame.lines.size(), c.texts.size());
    for (std::size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(frame.lines[i].text, c.texts[i]);
  }

  // Both lines of a wrapped value are painted; an accessibility text broken at its own line break too.
  const std::string image = white_jpeg(100, 100);
  CapturedFrame frame{.lines = {{"alice.smith@", 0.1, 0.1, 0.5, 0.1, 1.0}, {"example.com", 0.1, 0.2, 0.5, 0.1, 1.0}},
                      .image = image,
                      .width = 100,
                      .height = 100};
  std::vector<AccessibilityNode> nodes{{.text = "notes on the budget\nreach bob@\nexample.org today"}};
  redact_captured_frame(frame, nodes, redaction_kinds());
  ASSERT_TRUE(frame.image);
  EXPECT_LT(red_at(*frame.image, 30, 15), 40);
  EXPECT_LT(red_at(*frame.image, 30, 25), 40);
  EXPECT_GT(red_at(*frame.image, 30, 50), 215);
  EXPECT_EQ(nodes[0].text, "notes on the budget\nreach [EMAIL]\ntoday");
}

TEST(Redaction, BoxesAtTheEdgeStillPaintAndBoxesOutsideAreIgnored) {
  const std::string image = white_jpeg(40, 40);
  // Width 0 at the right edge: one column. Starting outside: nothing.
  auto edge = redact_image_regions(image, {{"a@b.example", 39.0 / 40, 0, 0, 1, 1.0}}, redaction_kinds(), 40, 40);
  ASSERT_TRUE(edge) << edge.error().what();
  EXPECT_LT(red_at(*edge, 39, 20), 80);
  auto outside = blackout_regions(image, {{.x = 50, .y = 0, .width = 10, .height = 10}});
  ASSERT_TRUE(outside);
  EXPECT_GT(red_at(*outside, 39, 5), 215);
  EXPECT_FALSE(blackout_regions("not an image", {{.x = 0, .y = 0, .width = 1, .height = 1}}));
  // A box whose start is not a number starts at the picture's edge instead of outside it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto unknown = redact_image_regions(image, {{"a@b.example", nan, nan, 0.5, 0.5, 1.0}}, redaction_kinds(), 40, 40);
  ASSERT_TRUE(unknown) << unknown.error().what();
  EXPECT_LT(red_at(*unknown, 5, 5), 80);
}

TEST(Redaction, WhatCannotBeMaskedIsNotStored) {
  // Broken bytes do not keep a text from being masked.
  EXPECT_EQ(redact_text("mail a@b.example \xff", redaction_kinds()).text, "mail [EMAIL] \xEF\xBF\xBD");
  // A picture whose finding cannot be painted over is dropped; one with nothing to paint keeps its bytes.
  std::vector<AccessibilityNode> nodes;
  CapturedFrame finding{.lines = {{"mail a@b.example", 0, 0, 1, 1, 1.0}}, .image = "not a jpeg", .width = 10, .height = 10};
  redact_captured_frame(finding, nodes, redaction_kinds());
  EXPECT_EQ(finding.lines[0].text, "mail [EMAIL]");
  EXPECT_FALSE(finding.image);
  CapturedFrame clean{.lines = {{"plain words", 0, 0, 1, 1, 1.0}}, .image = "not a jpeg", .width = 10, .height = 10};
  redact_captured_frame(clean, nodes, redaction_kinds());
  EXPECT_EQ(clean.image, "not a jpeg");
}

}  // namespace redact_test
}  // namespace tavrin::capture
