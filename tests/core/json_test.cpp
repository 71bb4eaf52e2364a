#include "core/json.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tavrin {
namespace {
namespace json_test {

TEST(JsonStrict, ParsesValidDocuments) {
  auto doc = parse_json_strict(R"({"b":[1,2,{"a":null}],"a":{"a":"x"},"c":"\u00e9"})");
  ASSERT_TRUE(doc) << doc.error().what();
  EXPECT_EQ((*doc)["b"][2].size(), 1u);
  EXPECT_EQ((*doc)["c"], "\xC3\xA9");
  // Equal keys in different objects are fine.
  EXPECT_TRUE(parse_json_strict(R"([{"a":1},{"a":2},{"x":{"a":1},"a":{"x":2}}])"));
  EXPECT_TRUE(parse_json_strict(R"("just a string")"));

  auto ordered = parse_ordered_json_strict(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(JsonStrict, DuplicateKeysRefusedWithPosition) {
  struct Case {
    std::string_view text;
    std::string_view where;  // the expected "at byte ..." part
    std::string_view key;
  };
  const Case cases[] = {
      {"{\"a\":1,\n \"a\":2}", "byte 9 (line 2, column 2)", "\"a\""},
      {R"({"x":{"k":"a,\"b\":","k":2}})", "byte 21 (line 1, column 22)", "\"k\""},
      {R"({"l":[{"q":1}],"m":{"n":{"p":1,"p":2}}})", "byte 31 (line 1, column 32)", "\"p\""},
      // Escapes are decoded before keys are compared.
      {R"({"a":1,"\u0061":2})", "byte 7 (line 1, column 8)", "\"a\""},
  };
  for (const auto& c : cases) {
    for (bool ordered : {false, true}) {
      Error e = ordered ? parse_ordered_json_strict(c.text).error() : parse_json_strict(c.text).error();
      EXPECT_EQ(e.code(), "json_duplicate_key") << c.text;
      EXPECT_NE(e.what().find(c.where), std::string::npos) << e.what();
      EXPECT_NE(e.what().find(c.key), std::string::npos) << e.what();
    }
  }
}

TEST(JsonStrict, SyntaxErrorsReportPosition) {
  struct Case {
    std::string_view text;
    std::string_view where;
  };
  const Case cases[] = {
      {"{\"a\":1,}", "byte 7 (line 1, column 8)"},
      {"[1,\n2,\n  x]", "byte 9 (line 3, column 3)"},
      {"[1,2", "byte 4 (line 1, column 5)"},
      {"{} x", "byte 3 (line 1, column 4)"},
      {"", "byte 0 (line 1, column 1)"},
      {"// c\n{}", "byte 0 (line 1, column 1)"},
      {"\"\xFF\"", "byte 1 (line 1, column 2)"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code(), "json_syntax");
    EXPECT_NE(r.error().what().find(c.where), std::string::npos) << r.error().what();
    EXPECT_EQ(r.error().what().find("json.exception"), std::string::npos) << r.error().what();
  }
}

TEST(JsonStrict, DeepNestingDoesNotOverflow) {
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  EXPECT_TRUE(parse_json_strict(deep));
}

}  // namespace json_test
}  // namespace
}  // namespace tavrin
