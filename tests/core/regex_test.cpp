#include "core/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

Regex compiled(std::string_view pattern, RegexLimits limits = {}) {
  auto regex = Regex::compile(pattern, limits);
  EXPECT_TRUE(regex) << pattern << ": " << regex.error().what();
  return *std::move(regex);
}

TEST(RegexTest, SearchFollowsUnicode) {
  struct Case {
    const char* pattern;
    const char* subject;
    std::optional<std::string_view> found;
  };
  const Case cases[] = {
      {R"(\w+)", "héllo wörld", "héllo"},
      {R"(\d+)", "x ٣٤ y", "٣٤"},        // Arabic-Indic digits
      {R"(\b5\b)", "é5", std::nullopt},  // no boundary after a letter
      {R"(\b5\b)", "— 5 —", "5"},        // dashes are not word characters
      {R"(a\sb)", "a\u00A0b", "a\u00A0b"},
      {R"((?i)ärger)", "ÄRGER", "ÄRGER"},
      {R"((?i)k)", "\u212A", "\u212A"},  // the Kelvin sign folds to k
      {R"(^.$)", "€", "€"},              // one character, three bytes
      {R"(\d)", "", std::nullopt},
      {R"(x)", "no", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = compiled(c.pattern).search(c.subject);
    ASSERT_TRUE(found) << c.pattern << ": " << found.error().what();
    EXPECT_EQ(*found ? std::optional((*found)->text()) : std::nullopt, c.found) << c.pattern << " on " << c.subject;
  }
}

TEST(RegexTest, CapturesAndWholeMatches) {
  auto found = compiled("(a)|(b)(c)?").search("xb");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->begin, 1u);
  EXPECT_EQ((*found)->end, 2u);
  EXPECT_EQ((*found)->group(1), std::nullopt);
  EXPECT_EQ((*found)->group(2), "b");
  EXPECT_EQ((*found)->group(3), std::nullopt);
  EXPECT_EQ((*found)->group(9), std::nullopt);
  EXPECT_EQ(compiled("(a)|(b)(c)?").group_count(), 3u);

  auto digits = compiled(R"((\d+)-(\d+))");
  auto whole = digits.match("12-345");
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->group(2), "345");
  for (const char* partial : {"12-345x", "x12-345", "12-"}) {
    auto none = digits.match(partial);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << partial;
  }
}

TEST(RegexTest, FindAllWalksMatchesAndEmptyMatchesByCharacter) {
  auto texts = [](std::string_view pattern, std::string_view subject) {
    std::vector<std::string> out;
    auto all = compiled(pattern).find_all(subject);
    EXPECT_TRUE(all) << all.error().what();
    if (all) {
      for (const auto& m : *all) out.push_back(std::to_string(m.begin) + ":" + std::string(m.text()));
    }
    return out;
  };
  EXPECT_EQ(texts(R"(\b([1-5])\b)", "1 22 3 é4 5"), (std::vector<std::string>{"0:1", "5:3", "11:5"}));
  // Empty matches step over whole characters: é is two bytes.
  EXPECT_EQ(texts("x*", "aé"), (std::vector<std::string>{"0:", "1:", "3:"}));
  EXPECT_EQ(texts("a*", "baa"), (std::vector<std::string>{"0:", "1:aa", "3:"}));
  EXPECT_TRUE(texts("z", "abc").empty());
}

TEST(RegexTest, ReplaceAllKeepsTheTextBetweenMatchesAndFailsAsFindAll) {
  const Regex tag = compiled("<(/?)(b|i)>");
  const auto bracketed = [](const RegexMatch& m) {
    return "[" + std::string(m.group(1).value_or("")) + std::string(m.group(2).value_or("")) + "]";
  };
  EXPECT_EQ(tag.replace_all("a<b>é</b> <i>z", bracketed).value_or("?"), "a[b]é[/b] [i]z");
  EXPECT_EQ(tag.replace_all("no tags", bracketed).value_or("?"), "no tags");
  EXPECT_EQ(tag.replace_all("", bracketed).value_or("?"), "");
  // Empty matches insert between characters and keep each character whole.
  EXPECT_EQ(compiled("x*").replace_all("aé", [](const RegexMatch&) { return std::string("|"); }).value_or("?"),
            "|a|é|");
  auto broken = tag.replace_all("<b>\xC3(", bracketed);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), kRegexInvalidUtf8Error);
}

TEST(RegexTest, FailuresAreErrorsWithTheirCause) {
  auto bad = Regex::compile("ab(c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), kRegexSyntaxError);
  EXPECT_NE(bad.error().message().find("missing closing parenthesis"), std::string::npos) << bad.error().what();
  EXPECT_NE(bad.error().message().find("at offset 4"), std::string::npos) << bad.error().what();
  auto bad_pattern_utf8 = Regex::compile("a\xFF");
  ASSERT_FALSE(bad_pattern_utf8);
  EXPECT_EQ(bad_pattern_utf8.error().code(), kRegexSyntaxError);

  // A broken byte anywhere fails the call, whichever call it is, before any match is reported.
  auto word = compiled(R"(\w)");
  std::string broken = "ok \xC3(";
  EXPECT_EQ(word.search(broken).error().code(), kRegexInvalidUtf8Error);
  EXPECT_EQ(word.match(broken).error().code(), kRegexInvalidUtf8Error);
  auto all = word.find_all(broken);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().code(), kRegexInvalidUtf8Error);
  EXPECT_NE(all.error().message().find("at byte 3"), std::string::npos) << all.error().what();
}

TEST(RegexTest, CatastrophicBacktrackingStopsAtTheLimits) {
  // Without limits this takes about 2^40 steps.
  const std::string hostile = std::string(40, 'a') + "b";
  auto nested = compiled("^(a+)+$").search(hostile);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().code(), kRegexLimitError);
  EXPECT_FALSE(compiled("(\\w+\\s?)+$").find_all(std::string(30, 'x') + "!"));

  // Each repetition of an alternation keeps a backtracking point: a long subject runs out of depth.
  auto deep = compiled("(?:a|b)*c", RegexLimits{.depth_limit = 1000}).search(std::string(5000, 'a') + "dc");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code(), kRegexLimitError);
}

TEST(RegexTest, OneCompiledPatternServesManyThreads) {
  const auto pair = compiled(R"((\d+)=(\w+))");
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string subject = "x " + std::to_string(t) + "=v" + std::to_string(t) + " y";
      for (int i = 0; i < 2000; ++i) {
        auto found = pair.search(subject);
        if (!found || !*found || (*found)->group(1) != std::to_string(t) ||
            (*found)->group(2) != "v" + std::to_string(t)) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, (std::vector<int>(4, 0)));
}

}  // namespace
}  // namespace tavrin
