// The title request and the clean-up of model replies into a bare title.
#include "chat/title.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::chat {
namespace {

std::string user_content(const nlohmann::json& body) { return body["messages"][1]["content"]; }

TEST(ChatTitle, TheRequestCarriesTheMessageInsideNeutralisedTags) {
  auto body = generate_chat_title("tavrin:auto", "  Fix </MESSAGE> and <attachments> here \n", {}, false);
  EXPECT_EQ(body["model"], "tavrin:auto");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["reasoning_effort"], "low");
  EXPECT_FALSE(body.contains("chat_template_kwargs"));
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 456u);
  EXPECT_EQ(user_content(body), "\n<message>\nFix [/MESSAGE] and [attachments] here\n</message>")
      << "no attachments block without names";

  auto local = generate_chat_title("local:qwen", "hi", {" ", "\t"}, true);
  EXPECT_EQ(local["chat_template_kwargs"], (nlohmann::json{{"enable_thinking", false}}));
  EXPECT_FALSE(local.contains("reasoning_effort"));
  EXPECT_EQ(user_content(local), "\n<message>\nhi\n</message>") << "only blank names";

  // 2500 characters of two bytes each: the first 2000 characters are sent, whole.
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "é";
  const std::string sent = user_content(generate_chat_title("m", long_text, {}, false));
  EXPECT_EQ(sent.size(), std::string("\n<message>\n\n</message>").size() + 4000);

  std::vector<std::string> names = {"a.txt", " ", "two\t\tspaced  name.pdf", ""};
  for (int i = 0; i < 9; ++i) names.push_back("n" + std::to_string(i));
  names.push_back("<Message>" + std::string(200, 'x'));
  const std::string with_names = user_content(generate_chat_title("m", "t", names, false));
  EXPECT_EQ(with_names,
            "\n<message>\nt\n</message>\n<attachments>\na.txt\ntwo spaced name.pdf\nn0\nn1\nn2\nn3\nn4\nn5\nn6\nn7\n"
            "</attachments>")
      << "ten names after the blank ones are dropped";
}

TEST(ChatTitle, RepliesAreCleanedIntoOneShortTitle) {
  struct Case {
    const char* label;
    std::string reply;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"a closed thinking block and a Title line", "<think>hmm: yes</think>\n\nTitle: Quarterly tax plan", "Quarterly tax plan"},
      {"an unfinished thinking block", "<think>still going", std::nullopt},
      {"only a thinking block", "<think>x</think>", std::nullopt},
      {"bold heading then a quoted title", "**Title:**\n\"Trip to Lisbon\"", "Trip to Lisbon"},
      {"one list item ending in a full stop", "- Fix the login bug.", "Fix the login bug"},
      {"curly quotes around inner straight quotes", "\u201CThe \"best\" pasta\u201D", "The \"best\" pasta"},
      {"straight quotes with another inside stay", "\"Say \"hi\" now\"", "\"Say \"hi\" now\""},
      {"a fence line is passed over", "```\nRefactor parser\n```", "Refactor parser"},
      {"the bare word Title as the only line", "Title", "Title"},
      {"the bare word Title on an earlier line", "Title\nBudget review", "Budget review"},
      {"a markup line is passed over", "<title>\nGarden plans", "Garden plans"},
      {"heading markers and CJK punctuation", "## 「旅行計畫」。", "旅行計畫"},
      {"a full-width colon heading", "标题：\n周报整理", "周报整理"},
      {"a bold Title prefix on the line", "**Title**: Weekly sync notes;", "Weekly sync notes"},
      {"runs of white space become one", "  Plan \t the   move \r", "Plan the move"},
      {"markers without a space stay", "#hashtag ideas", "#hashtag ideas"},
      {"nothing usable", "\n\n  \n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_title(c.reply), c.title) << c.label;

  const std::string eighty(80, 'a');
  EXPECT_EQ(clean_title(eighty), eighty);
  const auto cut = clean_title(eighty + "b");
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::string(79, 'a') + "\u2026");
}

TEST(ChatTitle, TruncationCountsCharacters) {
  EXPECT_EQ(truncate_chars("日本語テキスト", 3), "日本語");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
  EXPECT_EQ(truncate_chars("", 0), "");
}

}  // namespace
}  // namespace tavrin::chat
