#include "core/text.hpp"

#include <gtest/gtest.h>

#include "core/ascii.hpp"
#include "core/code_points.hpp"
#include "core/control_characters.hpp"
#include "core/lines.hpp"
#include "core/optional_text.hpp"
#include "core/pieces.hpp"

namespace tavrin {
namespace {

// Only A-Z fold: the bytes beside them in the table and those above ASCII keep their case.
TEST(AsciiIequals, FoldsTheAsciiLettersAlone) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-ID", "content-id", true}, {"SKILL.md", "skill.MD", true}, {"", "", true},
      {"@[\\]^_", "`{|}~\x7f", false},    {"\xC4", "\xE4", false},        {"abc", "abcd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
}

TEST(TextTest, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

// One U+FFFD per maximal ill-formed subpart: a character cut short is one, a byte that could never
// continue what came before starts over.
TEST(TextTest, LossyUtf8ReplacesEachBrokenSequence) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
      {"cut \xF0\x9F\x98", "cut \xEF\xBF\xBD"},
      {"\xE2\x82x\xC3", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"\xF0\x9F\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},  // a cut character before a whole one
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(TextTest, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_space(" \t41200\n"), "41200");
  EXPECT_EQ(trim_unicode_space("\xC2\xA0\xE3\x80\x80x y\xE2\x80\x83"), "x y");  // NBSP, ideographic, em space
  EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_unicode_space("   "), "");
}

// Header and config values are trimmed of the C locale's six white-space bytes alone: a NBSP or other
// UTF-8 white space is part of the value.
TEST(TextTest, TrimsAsciiWhiteSpaceOnly) {
  EXPECT_EQ(trim_ascii_space(" \t\n\v\f\rvalue \r\n"), "value");
  EXPECT_EQ(trim_ascii_space("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  EXPECT_EQ(trim_ascii_space(" a b "), "a b");
  EXPECT_EQ(trim_ascii_space(std::string_view("\0x", 2)), std::string_view("\0x", 2));
  EXPECT_EQ(trim_ascii_space(" \t "), "");
  EXPECT_EQ(trim_ascii_space_end("  kept  \n"), "  kept");
}

// Unicode white space (a no-break space, an ideographic space) says nothing, as a missing text does.
TEST(TextTest, HasTextOnlyForMoreThanWhiteSpace) {
  EXPECT_FALSE(has_text(std::nullopt));
  EXPECT_FALSE(has_text(std::string()));
  EXPECT_FALSE(has_text(std::string(" \t\r\n")));
  EXPECT_FALSE(has_text(std::string("\u00a0\u3000")));
  EXPECT_TRUE(has_text(std::string(" x ")));
  EXPECT_TRUE(has_text(std::string("\u00e9")));
}

TEST(TextTest, ScalarCountCountsCharactersNotBytes) {
  EXPECT_EQ(utf8_scalar_count(""), 0U);
  EXPECT_EQ(utf8_scalar_count("abc"), 3U);
  EXPECT_EQ(utf8_scalar_count("\u00e9\u4e2d\U0001F600"), 3U);  // two, three and four bytes
}

// A malformed byte is one U+FFFD and the character after it is read whole: a truncated sequence does not
// swallow the ASCII that follows it.
TEST(TextTest, CodePointsReadEachCharacterWholeAndEachBadByteAsOneReplacement) {
  using Points = std::vector<char32_t>;
  EXPECT_EQ(utf8_code_points(""), Points{});
  EXPECT_EQ(utf8_code_points("a\u00e9\u4e2d\U0001F600"), (Points{U'a', U'\u00e9', U'\u4e2d', U'\U0001F600'}));
  EXPECT_EQ(utf8_code_points("\xE2\x82x"), (Points{U'\uFFFD', U'\uFFFD', U'x'}));
  EXPECT_EQ(utf8_code_points("\xC0\xAF\xFF"), (Points{U'\uFFFD', U'\uFFFD', U'\uFFFD'}));  // overlong, never UTF-8
}

TEST(TextTest, PrefixNeverSplitsACharacter) {
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(utf8_prefix("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(utf8_prefix("\xF0\x9F\x98\x80", 3), "");
}

TEST(TextTest, CollapsesUnicodeWhiteSpace) {
  const struct {
    std::string text;
    std::string collapsed;
  } cases[] = {
      {"  many \t spaces\n\nand\r\nlines  ", "many spaces and lines"},
      {" \t\n ", ""},
      {"", ""},
      {"\u00a0non\u2003breaking\u3000ideographic\u2028", "non breaking ideographic"},
      {"one", "one"},
      // A malformed lead byte stays in its word and does not swallow the white space after it.
      {"a\xE0  b \xFF", "a\xE0 b \xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_whitespace(c.text), c.collapsed) << c.text;
}

// Pieces keep every empty part, so a split and a join of the same separator give the text back once it
// starts with text; leading empty pieces add no separator to a join.
TEST(TextTest, SplitKeepsEmptyPiecesAndJoinWritesSeparatorsAfterTextOnly) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(split_pieces("", '.'), Pieces{""});
  EXPECT_EQ(split_pieces("users", '.'), Pieces{"users"});
  EXPECT_EQ(split_pieces("users.messages", '.'), (Pieces{"users", "messages"}));
  EXPECT_EQ(split_pieces(".a..b.", '.'), (Pieces{"", "a", "", "b", ""}));
  EXPECT_EQ(split_pieces("one\n\ntwo", '\n'), (Pieces{"one", "", "two"}));

  EXPECT_EQ(join_pieces({}, ", "), "");
  EXPECT_EQ(join_pieces({"a@x", "b@y"}, ", "), "a@x, b@y");
  EXPECT_EQ(join_pieces({"", "", "a", "", "b"}, "."), "a..b");
  EXPECT_EQ(join_pieces(split_pieces("a..b.", '.'), "."), "a..b.");
}

TEST(TextTest, SplitsLinesAtLineFeeds) {
  const struct {
    std::string_view text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\n\r\ntwo", {"one", "", "two"}},
      // Only a carriage return before a line feed ends with the line.
      {"a\rb\r\nlast\r", {"a\rb", "last\r"}},
      {"\n\n", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST(TextTest, FindsC0DelAndC1Controls) {
  for (std::string_view clean : {"", "call_1", "caf\xC3\xA9 \xE2\x82\xAC", "\xC2\xA0", "ends \xC2"}) {
    EXPECT_FALSE(has_control_character(clean)) << clean;
  }
  const std::string_view nul("nul\0", 4);
  for (std::string_view control : {std::string_view("a\tb"), std::string_view("line\n"), nul, std::string_view("del\x7F"),
                                   std::string_view("c1 \xC2\x85"), std::string_view("\xC2\x9F")}) {
    EXPECT_TRUE(has_control_character(control)) << control;
  }
}

}  // namespace
}  // namespace tavrin
