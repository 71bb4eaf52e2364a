// The step addresses a workflow's recorded steps carry, and extension lists as people and models write them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cua/ocr/textnorm.hpp"

namespace tavrin::cua::ocr {
namespace {

std::vector<std::string> extensions_of(std::string_view list) {
  ExtensionCursor cursor{list};
  std::vector<std::string> out;
  while (auto next = next_extension(cursor)) out.push_back(*next);
  return out;
}

TEST(ExtensionList, YieldsCleanLowerCaseExtensions) {
  EXPECT_EQ(extensions_of(" *.PDF, .Docx,, txt ,*.*.csv"), (std::vector<std::string>{"pdf", "docx", "txt", "csv"}));
  EXPECT_EQ(extensions_of("..., ,*."), std::vector<std::string>{});
  EXPECT_EQ(extensions_of(""), std::vector<std::string>{});
  EXPECT_EQ(extensions_of("*"), std::vector<std::string>{"*"});
}

TEST(UneditedStepUrls, SkipRewrittenStepsAndWhatIsNotAnAddress) {
  const auto steps = nlohmann::json::parse(R"([
    {"selector":{"url":"https://a.example/x"}},
    {"instructionEdited":false,"selector":{"url":"https://b.example/"}},
    {"instructionEdited":true,"selector":{"url":"https://c.example/"}},
    {"selector":{"url":5}}, {"selector":{"url":null}}, {"selector":"x"}, 7,
    {"selector":{"url":"https://a.example/x"}}
  ])");
  std::unordered_set<std::string> urls;
  collect_unedited_step_urls(steps, urls);
  EXPECT_EQ(urls, (std::unordered_set<std::string>{"https://a.example/x", "https://b.example/"}));
}

}  // namespace
}  // namespace tavrin::cua::ocr
