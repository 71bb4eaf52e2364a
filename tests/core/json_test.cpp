#include "core/json.hpp"

#include <functional>

#include <fmt/format.h>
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

TEST(JsonStrict, ASyntaxErrorQuotesOnlyAShortExcerptOfTheInput) {
  // The token the reader stopped in: a text of megabytes ending in a control character, a long number.
  const std::string long_text = "\"" + std::string(2'000'000, 'a') + "\x01\"";
  const std::string long_number = "1e" + std::string(100'000, '4');
  for (const std::string* text : {&long_text, &long_number}) {
    auto r = parse_json(*text);
    ASSERT_FALSE(r);
    EXPECT_LT(r.error().what().size(), 512u) << r.error().what().substr(0, 512);
    EXPECT_NE(r.error().what().find(" bytes)"), std::string::npos) << r.error().what();
  }
  // A short one is quoted whole, as before.
  auto short_one = parse_json("\"ab\x01\"");
  ASSERT_FALSE(short_one);
  EXPECT_NE(short_one.error().what().find("last read: '\"ab<U+0001>'"), std::string::npos) << short_one.error().what();
}

// Arrays, or objects {"a":...}, `depth` levels deep around a string that holds brackets of its own.
std::string nested(int depth, bool objects) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
  out += "\"[[{{\"";
  for (int i = 0; i < depth; ++i) out += objects ? "}" : "]";
  return out;
}

// A reader takes every optional text and refuses once: a wrong type must not read as a missing member.
TEST(JsonMember, OptionalTextMemberTellsAMissingOrNullMemberFromOneOfAnotherType) {
  const nlohmann::json object = {{"title", "Notes"}, {"kind", nullptr}, {"count", 3}, {"tags", {"a"}}};
  bool wrong_type = false;
  EXPECT_EQ(optional_text_member(object, "title", wrong_type), "Notes");
  EXPECT_EQ(optional_text_member(object, "kind", wrong_type), std::nullopt);
  EXPECT_EQ(optional_text_member(object, "absent", wrong_type), std::nullopt);
  EXPECT_EQ(optional_text_member(nlohmann::json::array(), "title", wrong_type), std::nullopt);
  EXPECT_FALSE(wrong_type);
  EXPECT_EQ(optional_text_member(object, "count", wrong_type), std::nullopt);
  EXPECT_TRUE(wrong_type);
  EXPECT_EQ(optional_text_member(object, "title", wrong_type), "Notes");  // a later member does not clear it
  EXPECT_TRUE(wrong_type);
}

TEST(JsonParse, NestingIsLimitedInEveryParser) {
  using Parse = std::function<Status(std::string_view)>;
  auto discard = [](auto parsed) -> Status {
    if (!parsed) return fail(std::move(parsed).error());
    return {};
  };
  const std::pair<std::string_view, Parse> parsers[] = {
      {"strict", [&](std::string_view t) { return discard(parse_json_strict(t)); }},
      {"ordered strict", [&](std::string_view t) { return discard(parse_ordered_json_strict(t)); }},
      {"lenient", [&](std::string_view t) { return discard(parse_json(t)); }},
      {"ordered lenient", [&](std::string_view t) { return discard(parse_ordered_json(t)); }},
      {"first value", [&](std::string_view t) { return discard(parse_ordered_json_first_value(t)); }},
  };
  const struct {
    int depth;
    bool accepted;
  } depths[] = {{1, true}, {kMaxJsonDepth, true}, {kMaxJsonDepth + 1, false}, {30000, false}};
  for (const auto& [name, parse] : parsers) {
    for (const auto& d : depths) {
      for (bool objects : {false, true}) {
        const std::string text = nested(d.depth, objects);
        Status result = parse(text);
        SCOPED_TRACE(::testing::Message() << name << " depth " << d.depth << (objects ? " objects" : " arrays"));
        ASSERT_EQ(result.has_value(), d.accepted) << (result ? "" : result.error().what());
        if (d.accepted) continue;
        EXPECT_EQ(result.error().code(), "json_too_deep");
        // Where the level past the limit opens.
        const std::size_t at = static_cast<std::size_t>(kMaxJsonDepth) * (objects ? 5 : 1);
        EXPECT_NE(result.error().what().find(fmt::format("at byte {} ", at)), std::string::npos)
            << result.error().what();
      }
    }
  }
}

TEST(JsonParse, TextDepthIsCountedOutsideStrings) {
  const struct {
    std::string_view text;
    int limit;
    bool deeper;
  } cases[] = {
      {"[[]]", 2, false},
      {"[[]]", 1, true},
      {R"({"a":[{}]})", 2, true},
      {R"(["[[[[", {"a":"]"}])", 2, false},
      {R"(["\"[[["])", 1, false},  // an escaped quote does not end the string
      {"]][[[", 1, false},         // closers that close nothing count down too: no JSON parses past them
      {"", 0, false},
      {"{", 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text_deeper_than(c.text, c.limit), c.deeper) << c.text << " limit " << c.limit;
  }
}

TEST(JsonParse, EveryParserReadsTheWholeInputPastANulByte) {
  using namespace std::string_literals;
  const std::string texts[] = {"{\"a\":1}\0garbage"s, "{\"a\":1}\0"s, "\0"s, "[\"a\0b\"]"s};
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::Message() << "length " << text.size());
    for (auto result : {parse_json(text), parse_json_strict(text), parse_json_pruned(text)}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code(), "json_syntax");
    }
    EXPECT_FALSE(parse_ordered_json(text));
    EXPECT_FALSE(parse_ordered_json_strict(text));
  }
}

TEST(JsonParse, FirstValueReadingLeavesWhatFollowsUnread) {
  using namespace std::string_literals;
  EXPECT_EQ(parse_ordered_json_first_value(R"({"b":1,"a":2} and more)").value().dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(parse_ordered_json_first_value("[1]\0[[["s).value().dump(), "[1]");
  EXPECT_EQ(parse_ordered_json_first_value("[1] " + std::string(30000, '[')).value().dump(), "[1]");
  for (const std::string& text : {""s, "  "s, "{\"a\":"s, "{\"a\0\":1}"s, "nul"s}) {
    EXPECT_FALSE(parse_ordered_json_first_value(text)) << text.size();
  }
}

TEST(JsonParse, PrunedReadingLeavesOutWhatOpensPastTheLimit) {
  const std::string text = R"({"id":7,"deep":)" + nested(100000, false) + R"(,"list":[1,)" + nested(300, true) + "]}";
  ASSERT_EQ(parse_json(text).error().code(), "json_too_deep");
  auto pruned = parse_json_pruned(text);
  ASSERT_TRUE(pruned) << pruned.error().what();
  EXPECT_EQ((*pruned)["id"], 7);
  EXPECT_TRUE(pruned->contains("deep"));
  EXPECT_EQ((*pruned)["list"][0], 1);
  EXPECT_FALSE(parse_json_pruned(R"({"id":7,)"));
}

TEST(JsonParse, LenientParsersKeepTheLastOfEqualKeys) {
  auto plain = parse_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["a"], 2);
  auto ordered = parse_ordered_json(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"z":3,"a":2})");
  auto bad = parse_json("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "json_syntax");
  auto overflow = parse_json(R"({"v":1e400})");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().code(), "json_syntax");
  EXPECT_EQ(overflow.error().what(), "invalid JSON: number overflow parsing '1e400'");
}

TEST(JsonParse, LargeFlatDocumentsReadWhole) {
  // A long array of small objects, and objects with many members, where a duplicate sits past the point
  // where the ordered reader stops scanning members one by one.
  std::string array = "[";
  for (int i = 0; i < 20000; ++i) array += fmt::format("{}{{\"i\":{},\"s\":\"x\"}}", i ? "," : "", i);
  array += "]";
  auto plain = parse_json_strict(array);
  ASSERT_TRUE(plain) << plain.error().what();
  ASSERT_EQ(plain->size(), 20000u);
  EXPECT_EQ((*plain)[19999]["i"], 19999);
  auto ordered = parse_ordered_json(array);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), plain->dump());

  std::string object = "{";
  for (int i = 0; i < 1000; ++i) object += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  const std::string wide = object + "}";
  const std::string repeated = object + ",\"k500\":-1}";
  auto ordered_wide = parse_ordered_json_strict(wide);
  ASSERT_TRUE(ordered_wide);
  EXPECT_EQ(ordered_wide->begin().key(), "k0");
  EXPECT_EQ(ordered_wide->size(), 1000u);
  for (bool ordered_kind : {false, true}) {
    SCOPED_TRACE(ordered_kind ? "ordered" : "plain");
    Error e = ordered_kind ? parse_ordered_json_strict(repeated).error() : parse_json_strict(repeated).error();
    EXPECT_EQ(e.code(), "json_duplicate_key");
    EXPECT_NE(e.what().find(fmt::format("at byte {} ", object.size() + 1)), std::string::npos) << e.what();
  }
  auto last_wins = parse_ordered_json(repeated);
  ASSERT_TRUE(last_wins);
  EXPECT_EQ(last_wins->size(), 1000u);
  EXPECT_EQ((*last_wins)["k500"], -1);
  EXPECT_EQ(std::next(last_wins->begin(), 500).key(), "k500") << "the member keeps its first place";
}

TEST(JsonParse, TopLevelReadingKeepsThePlainMembersAndChecksTheRest) {
  auto top = parse_json_top_level(R"({"title":"T","n":1,"steps":[{"a":[1]},{}],"meta":{"x":"y"},"z":null})");
  ASSERT_TRUE(top) << top.error().what();
  EXPECT_EQ(top->dump(), R"({"n":1,"title":"T","z":null})");
  EXPECT_EQ(parse_json_top_level("[1,[2],3]")->dump(), "[1,3]");
  // What is left out is still read: bad syntax or nesting past the limit fail as with parse_json.
  EXPECT_EQ(parse_json_top_level(R"({"t":"T","steps":[{"a":]})").error().code(), "json_syntax");
  EXPECT_EQ(parse_json_top_level(R"({"t":"T","steps":)" + nested(kMaxJsonDepth, false) + "}").error().code(),
            "json_too_deep");
  EXPECT_TRUE(parse_json_top_level(R"({"t":"T","steps":)" + nested(kMaxJsonDepth - 1, false) + "}"));
}

TEST(JsonConvert, CopiesEveryKindBetweenTheTwoObjectOrders) {
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  ordered["zeta"] = {{"b", std::int64_t{3}}, {"a", std::uint64_t{18446744073709551615u}}};
  ordered["alpha"] = nlohmann::ordered_json::array({1.5, true, nullptr, "text", nlohmann::ordered_json::array()});
  ordered["mid"] = nlohmann::ordered_json::binary({1, 2});
  ordered["bytes"] = std::string("\xff\xfe");  // not UTF-8: writing it as text would throw

  const nlohmann::json plain = to_plain_json(ordered);
  EXPECT_EQ(plain.begin().key(), "alpha") << "plain objects sort by key";
  EXPECT_EQ(plain["zeta"]["b"].type(), nlohmann::json::value_t::number_integer);
  EXPECT_EQ(plain["zeta"]["a"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(plain["alpha"][0].get<double>(), 1.5);
  EXPECT_TRUE(plain["alpha"][4].is_array());
  EXPECT_TRUE(plain["mid"].is_binary());
  EXPECT_EQ(plain["bytes"].get<std::string>(), "\xff\xfe");

  const nlohmann::ordered_json back = to_ordered_json(plain);
  EXPECT_EQ(back.begin().key(), "alpha") << "the copy keeps the order it was given";
  EXPECT_EQ(back["zeta"].begin().key(), "a");
  EXPECT_EQ(back["zeta"]["b"].type(), nlohmann::ordered_json::value_t::number_integer);
  EXPECT_EQ(to_plain_json(back), plain);
  EXPECT_EQ(to_ordered_json(nlohmann::json(nullptr)), nlohmann::ordered_json(nullptr));
}

}  // namespace json_test
}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST(JsonByteArrays, ByteArraysBecomeBytesAndOthersStayAsSent) {
  auto parsed = parse_json_with_byte_arrays(
      R"({"args":{"bytes":[1,2,255,0,7],"other":[1,2]},"x":{"bytes":[1,300,2]},"y":{"bytes":[]}})", "bytes");
  ASSERT_TRUE(parsed) << parsed.error().what();
  const auto& args = (*parsed)["args"];
  ASSERT_TRUE(args["bytes"].is_binary());
  const std::vector<std::uint8_t>& kept = args["bytes"].get_binary();
  EXPECT_EQ(kept, (std::vector<std::uint8_t>{1, 2, 255, 0, 7}));
  EXPECT_EQ(args["other"], nlohmann::json::array({1, 2}));
  EXPECT_EQ((*parsed)["x"]["bytes"], nlohmann::json::array({1, 300, 2})) << "an item that is no byte keeps the array";
  EXPECT_TRUE((*parsed)["y"]["bytes"].is_binary());
  EXPECT_FALSE(parse_json_with_byte_arrays(R"({"bytes":[1,)", "bytes"));

  // Bytes read so far come back when a later item shows the array is no byte array.
  auto mixed = parse_json_with_byte_arrays(R"({"bytes":[1,2,3,4,5,[6]],"n":{"bytes":[7,8,9,"x"]}})", "bytes");
  ASSERT_TRUE(mixed) << mixed.error().what();
  EXPECT_EQ((*mixed)["bytes"], nlohmann::json::parse("[1,2,3,4,5,[6]]"));
  EXPECT_EQ((*mixed)["n"]["bytes"], nlohmann::json::parse(R"([7,8,9,"x"])"));
}

// A value taken as it is (a chat's messages) gets its byte arrays back as sent, so an array larger than
// any upload may be must still arrive whole: cutting it would save the messages altered.
TEST(JsonByteArrays, AnArrayLargerThanAnyUploadArrivesWhole) {
  constexpr std::size_t kItems = 10 * 1024 * 1024 + 2;
  std::string text = R"({"messages":[{"parts":[{"bytes":[)";
  text.reserve(text.size() + 2 * kItems + 16);
  for (std::size_t i = 0; i < kItems; ++i) text += i + 1 == kItems ? "9" : "0,";
  text += "]}]}]}";
  auto parsed = parse_json_with_byte_arrays(text, "bytes");
  ASSERT_TRUE(parsed) << parsed.error().what();
  const nlohmann::json& bytes = (*parsed)["messages"][0]["parts"][0]["bytes"];
  ASSERT_TRUE(bytes.is_binary());
  ASSERT_EQ(bytes.get_binary().size(), kItems);
  EXPECT_EQ(bytes.get_binary().back(), 9);
}

// Each repeat is noted with the way to its object; the value kept is the last, as without the list.
TEST(JsonTest, RepeatedKeysAreNotedWithTheirObjectsPlace) {
  std::vector<RepeatedKey> repeated;
  auto parsed = parse_json_with_byte_arrays(
      R"({"a":1,"a":2,"args":{"c":{"id":1,"id":2,"id":3},"list":[{"x":0},{"y":[],"y":{"z":1,"z":2}}]},)"
      R"("bytes":[1,2],"bytes":[3],"b~/":{"k":1,"k":2}})",
      "bytes", &repeated);
  ASSERT_TRUE(parsed) << parsed.error().what();
  EXPECT_EQ((*parsed)["a"], 2);
  EXPECT_EQ((*parsed)["args"]["c"]["id"], 3);
  EXPECT_EQ((*parsed)["args"]["list"][1]["y"]["z"], 2);
  const std::vector<std::uint8_t>& bytes = (*parsed)["bytes"].get_binary();
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{3}));
  using Path = std::vector<std::string>;
  EXPECT_EQ(repeated, (std::vector<RepeatedKey>{{Path{}, "a"},
                                                {Path{"args", "c"}, "id"},
                                                {Path{"args", "c"}, "id"},
                                                {Path{"args", "list", "1"}, "y"},
                                                {Path{"args", "list", "1", "y"}, "z"},
                                                {Path{}, "bytes"},
                                                {Path{"b~/"}, "k"}}));
  repeated.clear();
  ASSERT_TRUE(parse_json_with_byte_arrays(R"({"a":{"b":1},"c":[{"b":2}]})", "bytes", &repeated));
  EXPECT_TRUE(repeated.empty());
}

}  // namespace
}  // namespace tavrin
