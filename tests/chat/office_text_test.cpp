// Office documents' text: the XML parts each kind reads, in archive order, and the limits that end a
// zip bomb or an oversized entry with their exit statuses.
#include <gtest/gtest.h>

#include "chat/attachment_media.hpp"
#include "chat/attachment_workers.hpp"
#include "chat/test_media_fixtures.hpp"

namespace tavrin::chat {
namespace {

using test::fixture;
using test::zip_of;

TEST(OfficeText, ReadsTheKindsPartsInArchiveOrder) {
  auto docx = extract_office_xml_text(fixture("hello.docx"), "word/document.xml");
  ASSERT_TRUE(std::holds_alternative<std::string>(docx));
  EXPECT_EQ(std::get<std::string>(docx), "Hello world");
  auto pptx = extract_office_xml_text(fixture("slides.pptx"), "ppt/slides/");
  ASSERT_TRUE(std::holds_alternative<std::string>(pptx));
  EXPECT_EQ(std::get<std::string>(pptx), "Fish & chips\n\ncaf au lait");
  // No shared strings: nothing is used and the text is empty.
  auto xlsx = extract_office_xml_text(fixture("hello.docx"), "xl/sharedStrings.xml");
  ASSERT_TRUE(std::holds_alternative<std::string>(xlsx));
  EXPECT_EQ(std::get<std::string>(xlsx), "");
}

TEST(OfficeText, MarkupAndReferencesBecomeText) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a>x</a><b>y</b>", "x y "},
      {"a&lt;b&gt;&amp;&quot;&apos;", "a<b>&\"'"},
      {"x&#233;y&nbsp;z", "x y z"},
      {"one <br/>two", "one two"},
  };
  for (const auto& [xml, text] : cases) EXPECT_EQ(office_xml_to_text(xml), text) << xml;
}

TEST(OfficeText, LimitsEndWithTheirStatuses) {
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 4'097; ++i) many.emplace_back("e" + std::to_string(i), "");
  std::vector<std::pair<std::string, std::string>> bomb;
  for (int i = 0; i < 17; ++i) bomb.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", std::string(2'000'000, ' '));
  struct Case {
    std::string name, content, part;
    int code;
  };
  const Case cases[] = {
      {"not a zip", "plain text", "word/document.xml", 65},
      {"4097 entries", zip_of(many), "word/document.xml", 71},
      {"an entry over 2 MiB", zip_of({{"word/document.xml", std::string(2'097'153, ' ')}}), "word/document.xml", 72},
      {"more than 32 MiB in all", zip_of(bomb), "ppt/slides/", 73},
      {"over 25 MiB of input", std::string(kOfficeWorkerMaxInputBytes + 1, 'P'), "word/document.xml", 67},
  };
  for (const Case& c : cases) {
    auto result = extract_office_xml_text(c.content, c.part);
    ASSERT_TRUE(std::holds_alternative<int>(result)) << c.name;
    EXPECT_EQ(std::get<int>(result), c.code) << c.name;
  }
  // An entry that needs a password makes the archive unreadable even past the text limit or the entry
  // count: the whole directory is read first.
  auto encrypt_last = [](std::string zip) {
    zip[zip.rfind("PK\x03\x04") + 6] |= 1;
    zip[zip.rfind("PK\x01\x02") + 8] |= 1;
    return zip;
  };
  std::string words;
  for (int i = 0; i < 300'000; ++i) words += "a ";
  auto after_the_text = zip_of({{"word/document.xml", words}, {"z.bin", "x"}});
  auto status = [](const std::variant<std::string, int>& result) {
    return std::holds_alternative<int>(result) ? std::get<int>(result) : 0;
  };
  EXPECT_EQ(status(extract_office_xml_text(after_the_text, "word/document.xml")), 0);
  EXPECT_EQ(status(extract_office_xml_text(encrypt_last(after_the_text), "word/document.xml")), 65);
  many.emplace_back("z.bin", "x");
  EXPECT_EQ(status(extract_office_xml_text(encrypt_last(zip_of(many)), "word/document.xml")), 65);
  // Exactly 2 MiB is one entry at its limit, not over it.
  auto at_limit = extract_office_xml_text(zip_of({{"word/document.xml", std::string(2'097'152, ' ')}}), "word/document.xml");
  ASSERT_TRUE(std::holds_alternative<std::string>(at_limit));
}

TEST(OfficeText, KindsComeFromTheLastExtension) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Report.DOCX", "docx"}, {"Slides.PPTX", "pptx"}, {"a.xlsx", "xlsx"},
      {"archive.docx.zip", std::nullopt}, {"docx", std::nullopt}, {"a.docxx", std::nullopt}};
  for (const auto& [name, kind] : cases) EXPECT_EQ(office_kind_for_filename(name), kind) << name;
  auto refused = extract_office_text("/nonexistent", "DOCX", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Unsupported Office document format");
}

}  // namespace
}  // namespace tavrin::chat
