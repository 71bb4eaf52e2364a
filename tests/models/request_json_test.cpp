#include "models/routing/request_json.hpp"

#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "models/providers/chat_wire.hpp"

namespace tavrin::models::routing {
namespace {

// Every body reads as the general parser reads it, value and error alike, in both object forms (the
// ordered one's dump shows member order); `scanned` says whether the scan read it itself or left it to the
// general parser.
TEST(RequestJson, ReadsWhatTheGeneralParserReadsOrLeavesItToIt) {
  const std::string deep = std::string(60, '[') + std::string(60, ']');
  const std::string deeper = std::string(70, '[') + std::string(70, ']');
  const std::string too_deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string text;
    bool scanned;
  } cases[] = {
      {R"({"model":"bench:up-model","stream":false,"messages":[{"role":"user","content":"hi"}]})", true},
      {" \t\r\n{ \"a\" : [ 1 , -2 , 0 , true , false , null , { } , [ ] ] } \n", true},
      {R"("tab\t nl\n quote\" back\\ slash\/ \b\f\r")", true},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80 del \x7f\"", true},
      {"123456789012345678", true},
      {"-123456789012345678", true},
      {deep, true},
      {R"({"z":1,"a":{"y":[2],"b":3},"m":"x"})", true},
      // Left to the general parser, which reads them.
      {deeper, false},
      {R"({"a":1,"a":2})", false},
      {R"({"z":{"k":1,"b":2,"k":3}})", false},
      {R"("\u00e9 \ud83d\ude00")", false},
      {"1.5", false},
      {"1e3", false},
      {"-0", false},
      {"18446744073709551615", false},
      {"-9223372036854775808", false},
      {"\xef\xbb\xbf{\"bom\":true}", false},
      // And those it refuses.
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {"01", false},
      {"-", false},
      {"tru", false},
      {"nulls", false},
      {"{} {}", false},
      {"\"raw\nnewline\"", false},
      {R"("bad \x escape")", false},
      {"\"bad \xff utf-8\"", false},
      {"\"overlong \xc0\xaf\"", false},
      {"\"surrogate \xed\xa0\x80\"", false},
      {"\"past the range \xf4\x90\x80\x80\"", false},
      {"\"cut \xe2\x82\"", false},
      {"\"unended", false},
      {R"({"a" 1})", false},
      {R"({1:2})", false},
      {too_deep, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_plain_json(c.text).has_value(), c.scanned) << c.text;
    const Result<nlohmann::json> general = parse_json(c.text);
    const Result<nlohmann::json> read = parse_request_json(c.text);
    ASSERT_EQ(read.has_value(), general.has_value()) << c.text;
    if (general) {
      EXPECT_EQ(read->dump(), general->dump()) << c.text;
      EXPECT_EQ(read->type(), general->type()) << c.text;
    } else {
      EXPECT_EQ(read.error().what(), general.error().what()) << c.text;
    }
    EXPECT_EQ(read_plain_ordered_json(c.text).has_value(), c.scanned) << c.text;
    const Result<nlohmann::ordered_json> general_ordered = parse_ordered_json(c.text);
    const Result<nlohmann::ordered_json> read_ordered = parse_request_ordered_json(c.text);
    ASSERT_EQ(read_ordered.has_value(), general_ordered.has_value()) << c.text;
    if (general_ordered) {
      EXPECT_EQ(read_ordered->dump(), general_ordered->dump()) << c.text;
      EXPECT_EQ(read_ordered->type(), general_ordered->type()) << c.text;
    } else {
      EXPECT_EQ(read_ordered.error().what(), general_ordered.error().what()) << c.text;
    }
  }
  // Numbers keep the general parser's kinds: not negative is unsigned.
  EXPECT_TRUE(read_plain_json("[7]")->at(0).is_number_unsigned());
  EXPECT_TRUE(read_plain_json("[-7]")->at(0).is_number_integer());
  EXPECT_FALSE(read_plain_json("[-7]")->at(0).is_number_unsigned());
}

// A Responses body read without its tree gives what its tree gives: the upstream text (the tree's dump
// with the model set) and the members the route and the relay read. A body left to the tree is one whose
// tree reads otherwise, or one that is not plain.
TEST(RequestJson, APlainResponsesBodyReadsAsItsTree) {
  auto nested = [](int arrays) { return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}"; };
  struct Case {
    std::string text;
    bool plain;
  } cases[] = {
      {R"({"model":"bench:up-model","stream":false,"input":[{"role":"user","content":"hi"}]})", true},
      {" { \"input\" : \"hi\" ,\n\"stream\" : true , \"model\" : \"m\" } \t", true},
      {"{}", true},
      {" { } ", true},
      {R"({"stream":"true","text":"a\/b \" \\ \n\t\b\f\r \/","n":[-1,0,12],"o":{"z":null,"a":[{},[]]}})", true},
      {"{\"t\":\"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f\",\"model\":\"x\",\"z\":false}", true},
      {R"({"prompt_cache_key":"conv-1","client_metadata":{"other":{"thread_id":1},"thread_id":"t-1"}})", true},
      {R"({"client_metadata":"none","input":[{"type":"message"},{"type":"function_call_output"}]})", true},
      {R"({"input":[{"type":"function_call_output"},{"type":"message"}]})", true},
      {R"({"input":[{"type":"function_call_output"},"x"]})", true},
      {R"({"input":[{"type":"_output"}]})", true},
      {R"({"input":[{"type":"output"}]})", true},
      {R"({"input":[{"type":7}]})", true},
      {R"({"input":[{"role":"user","content":[{"type":"input_text","text":"a"}]}]})", true},
      {R"({"input":{"type":"function_call_output"}})", true},
      {R"({"input":[[{"type":"function_call_output"}]]})", true},
      {R"({"input":[]})", true},
      {R"({"model":"","stream":true})", true},
      {nested(63), true},
      // Left to the tree.
      {nested(64), false},
      {"[1]", false},
      {"null", false},
      {R"("text")", false},
      {R"({"model":7})", false},
      {R"({"model":"a\/b"})", false},
      {R"({"prompt_cache_key":1})", false},
      {R"({"prompt_cache_key":"a\nb"})", false},
      {R"({"client_metadata":{"thread_id":null}})", false},
      {R"({"a\/":1})", false},
      {R"({"o":{"k":1,"k":2}})", false},
      {R"({"a":1,"a":1})", false},
      {R"({"input":[{"type":"a","type":"b"}]})", false},
      {R"({"input":[{"type":"x\/_output"}]})", false},
      {R"({"t":"\u00e9"})", false},
      {R"({"n":1.5})", false},
      {R"({"n":-0})", false},
      {"{\"t\":\"\xff\"}", false},
      {"{\"t\":\"raw\nline\"}", false},
      {R"({"a":1} x)", false},
      {R"({"a":1,})", false},
  };
  auto text_of = [](const nlohmann::ordered_json& object, const char* name) -> std::optional<std::string> {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto owned = [](std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
  };
  for (const Case& c : cases) {
    const std::optional<PlainResponsesBody> read = read_plain_responses_body(c.text);
    ASSERT_EQ(read.has_value(), c.plain) << c.text;
    if (!read) continue;
    const Result<nlohmann::ordered_json> tree = parse_ordered_json(c.text);
    ASSERT_TRUE(tree && tree->is_object()) << c.text;
    for (const std::string model : {"", "up-model", "q\"uote \xc3\xa9"}) {
      nlohmann::ordered_json sent = *tree;
      if (!model.empty()) sent["model"] = model;
      std::string expected;
      providers::append_json_text(expected, sent, nlohmann::json::error_handler_t::replace);
      EXPECT_EQ(read->upstream_text(model), expected) << c.text << " with " << model;
    }
    EXPECT_EQ(owned(read->text(read->model)), text_of(*tree, "model")) << c.text;
    EXPECT_EQ(read->stream, tree->contains("stream") && (*tree)["stream"] == true) << c.text;
    EXPECT_EQ(owned(read->text(read->prompt_cache_key)), text_of(*tree, "prompt_cache_key")) << c.text;
    const nlohmann::ordered_json metadata = tree->value("client_metadata", nlohmann::ordered_json());
    EXPECT_EQ(owned(read->text(read->thread_id)), text_of(metadata, "thread_id")) << c.text;
    const nlohmann::ordered_json input = tree->value("input", nlohmann::ordered_json());
    const bool continuation = input.is_array() && !input.empty() &&
                              text_of(input.back(), "type").value_or("").size() >= 7 &&
                              text_of(input.back(), "type")->ends_with("_output");
    EXPECT_EQ(read->continuation, continuation) << c.text;
  }
}

// A text's escapes, bytes past ASCII and refused bytes are found wherever they fall in a long run.
TEST(RequestJson, LongTextsReadAsTheGeneralParserReadsThem) {
  const std::string inserts[] = {"\\n", "\\\"", "\xc3\xa9", "\x7f", "\n", "\xff", "\\u00e9"};
  for (const std::string& insert : inserts) {
    for (std::size_t at = 0; at < 18; ++at) {
      std::string text = "{\"content\":\"" + std::string(30, 'u') + "\"}";
      text.insert(12 + at, insert);
      const Result<nlohmann::json> general = parse_json(text);
      const Result<nlohmann::json> read = parse_request_json(text);
      ASSERT_EQ(read.has_value(), general.has_value()) << text;
      if (general) {
        EXPECT_EQ(read->dump(), general->dump()) << text;
      }
    }
  }
}

// The members read of a chunk are the general parser's; a line it refuses gives none, and so does a line
// the scan leaves to it.
TEST(RequestJson, ReadsOnlyTheNamedMembersOfWhatTheGeneralParserReads) {
  struct Case {
    std::string text;
    bool scanned;
  } cases[] = {
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})", true},
      {R"({"id":"c1","usage":null,"choices":[{"delta":{"content":"usage"}}]})", true},
      {R"({"timings":{"prompt_n":4,"predicted_n":2},"x":[[{"k":1,"k":2}]]})", true},
      {R"( {"nothing":"named"} )", true},
      {"{}", true},
      {R"({"usage":{"prompt_tokens":1},"usage":{"prompt_tokens":2}})", false},
      {R"({"usage":{"prompt_tokens":1.5}})", false},
      {R"({"other":"\u0075","usage":{"prompt_tokens":1}})", false},
      {R"([{"usage":{"prompt_tokens":1}}])", false},
      // Refused, in a skipped member as in a named one.
      {R"({"other":[1,],"usage":{"prompt_tokens":1}})", false},
      {R"({"other":01,"usage":{"prompt_tokens":1}})", false},
      {"{\"other\":\"\xff\",\"usage\":{\"prompt_tokens\":1}}", false},
      {"{\"other\":\"raw\nline\",\"usage\":{}}", false},
      {R"({"other":{"a" 1},"usage":{}})", false},
      {R"({"other":tru,"usage":{}})", false},
      {R"({"usage":{"prompt_tokens":1}} x)", false},
      {R"({"usage":{"prompt_tokens":1})", false},
      {std::string(R"({"other":)") + std::string(70, '[') + std::string(70, ']') + R"(,"usage":{}})", false},
  };
  for (const Case& c : cases) {
    const std::optional<nlohmann::json> read = read_plain_members(c.text, {"usage", "timings"});
    EXPECT_EQ(read.has_value(), c.scanned) << c.text;
    if (!read) continue;
    const Result<nlohmann::json> general = parse_json(c.text);
    ASSERT_TRUE(general) << c.text;
    nlohmann::json expected = nlohmann::json::object();
    for (const char* name : {"usage", "timings"}) {
      if (general->contains(name)) expected[name] = general->at(name);
    }
    EXPECT_EQ(read->dump(), expected.dump()) << c.text;
  }
}

// A whole chat completion read without its tree gives what the tree gives; what the reader leaves (to the
// tree, or to the refusal of a reply that is none) is left whole.
TEST(RequestJson, ReadsAChatReplyAsTheTreeDoes) {
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {R"({"choices":[{"message":{"role":"assistant","content":"ok"}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})",
       true},
      {R"({"id":"c1","object":"chat.completion","created":1,"model":"up-2","system_fingerprint":null,)"
       R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi \"there\"\n","refusal":null},)"
       R"("logprobs":null,"finish_reason":"length"}],"usage":{"prompt_tokens":12,"completion_tokens":5,)"
       R"("total_tokens":17,"prompt_tokens_details":{"cached_tokens":4,"audio_tokens":0},)"
       R"("completion_tokens_details":{"reasoning_tokens":2}}})",
       true},
      {R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"t1","type":"function","function":)"
       R"({"name":"f","arguments":"{\"a\":1}"}}]},"finish_reason":"tool_calls"}]})",
       true},
      {R"({"choices":[{"message":{"tool_calls":null},"finish_reason":null}],"model":7,"usage":null})", true},
      {R"({"choices":[{"message":{"content":["x"]}},{"other":{"k":1,"k":2}},7],"id":1,"id":2})", true},
      {R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":-3,"completion_tokens":"1",)"
       R"("prompt_tokens_details":[1],"completion_tokens_details":{"reasoning_tokens":-1}}})",
       true},
      {" \n{ \"choices\" : [ { \"message\" : { \"content\" : \"a\" } } ] } \t", true},
      {R"({"choices":[{}]})", true},
      // Left whole.
      {R"({"usage":{"prompt_tokens":1}})", false},
      {R"({"choices":[]})", false},
      {R"({"choices":{}})", false},
      {R"({"choices":["x"]})", false},
      {R"({"choices":[{"message":null}]})", false},
      {R"({"choices":[{"message":"text"}]})", false},
      {R"({"model":"a","model":"b","choices":[{}]})", false},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", false},
      {R"({"choices":[{"finish_reason":"a","finish_reason":"b"}]})", false},
      {R"({"choices":[{}],"usage":{"prompt_tokens":1,"prompt_tokens":2}})", false},
      {R"({"choices":[{}],"usage":{"prompt_tokens_details":{"cached_tokens":1,"cached_tokens":2}}})", false},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","id":"b"}]}}]})", false},
      {R"({"choices":[{}],"usage":{"prompt_tokens":1.0}})", false},
      {R"({"choices":[{"message":{"content":"\u00e9"}}]})", false},
      {R"({"choices":[{}],"x":"\u00e9"})", false},
      {R"({"choices":[{}]} x)", false},
      {R"({"choices":[{}],})", false},
      {R"({"choices":[{},]})", false},
      {R"([{"choices":[{}]}])", false},
      {"{\"choices\":[{\"message\":{\"content\":\"\xff\"}}]}", false},
      {std::string(R"({"choices":[{}],"x":)") + std::string(70, '[') + std::string(70, ']') + "}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::optional<providers::ChatCompletionResult> read = read_plain_chat_reply(c.text, "asked");
    EXPECT_EQ(read.has_value(), c.read) << c.text;
    if (!read) continue;
    const Result<nlohmann::json> tree = parse_json(c.text);
    ASSERT_TRUE(tree) << c.text;
    const providers::ChatCompletionResult expected = providers::parse_chat_completion_reply(*tree, "asked");
    EXPECT_EQ(read->finish_reason, expected.finish_reason) << c.text;
    EXPECT_EQ(read->content, expected.content) << c.text;
    EXPECT_EQ(read->model, expected.model) << c.text;
    ASSERT_EQ(read->tool_calls.has_value(), expected.tool_calls.has_value()) << c.text;
    if (expected.tool_calls) {
      EXPECT_EQ(read->tool_calls->dump(), expected.tool_calls->dump()) << c.text;
    }
    EXPECT_EQ(read->prompt_tokens, expected.prompt_tokens) << c.text;
    EXPECT_EQ(read->cached_tokens, expected.cached_tokens) << c.text;
    EXPECT_EQ(read->completion_tokens, expected.completion_tokens) << c.text;
    EXPECT_EQ(read->reasoning_tokens, expected.reasoning_tokens) << c.text;
  }
  // The fields the tree gives, spelled out for the provider's usual reply.
  const auto full = read_plain_chat_reply(cases[1].text, "asked");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->finish_reason, "length");
  EXPECT_EQ(full->content, std::optional<std::string>("hi \"there\"\n"));
  EXPECT_EQ(full->model, "up-2");
  EXPECT_EQ(std::tuple(full->prompt_tokens, full->cached_tokens, full->completion_tokens, full->reasoning_tokens),
            std::tuple(12u, 4u, 5u, 2u));
}

}  // namespace
}  // namespace tavrin::models::routing
