#include "models/providers/chat_wire.hpp"

#include <gtest/gtest.h>

namespace tavrin::models::providers {
namespace {

using nlohmann::json;

TEST(ChatWire, RequestBody) {
  const json messages = json::array({json{{"role", "user"}, {"content", "hi"}}});
  EXPECT_EQ(chat_completion_request_body("m", messages, json::array(), false, json::object()).dump(),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})");
  EXPECT_EQ(chat_completion_request_body("m", messages, json::array({1}), true, json{{"stream", false}, {"model", "x"}})
                .dump(),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"x","stream":false,)"
            R"("stream_options":{"include_usage":true},"tools":[1]})");
  EXPECT_FALSE(chat_completion_request_body("m", messages, json::object(), false, json::object()).contains("tools"));
}

TEST(ChatWire, RequestTextIsTheBodysDump) {
  const json messages = json::array({json{{"role", "user"}, {"content", "caf\xc3\xa9 \xff \"q\""}}});
  struct Case {
    const char* what;
    std::optional<json> tools;
    bool stream;
    json extra;
  } cases[] = {
      {"plain", std::nullopt, false, json::object()},
      {"streamed with tools", json::array({json{{"type", "function"}}}), true, json::object()},
      {"empty and odd tools", json::array(), false, json{{"tools", json::object()}}},
      {"extra replaces ours", json::array({1}), true,
       json{{"model", "x"}, {"messages", json::array()}, {"stream", false}, {"stream_options", nullptr}}},
      {"extra before, between and after", std::nullopt, true,
       json{{"a", 1}, {"max_tokens", 5}, {"zz", {{"k", "v"}}}, {"we\"ird\n", true}}},
      {"extra not an object", std::nullopt, false, json::array({1})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chat_completion_request_text("m\xff", messages, c.tools, c.stream, c.extra),
              chat_completion_request_body("m\xff", messages, c.tools, c.stream, c.extra)
                  .dump(-1, ' ', false, json::error_handler_t::replace))
        << c.what;
  }
}

TEST(ChatWire, AppendedTextIsTheLibrarysDump) {
  const json values[] = {
      json::object(),
      json::array(),
      nullptr,
      true,
      "",
      "plain ascii ~ text",
      "tab\tnewline\n quote\" backslash\\ slash/",
      std::string("nul \0 and \x01 and del \x7f", 21),
      "caf\xc3\xa9 \xf0\x9f\x98\x80",
      -7,
      18446744073709551615ULL,
      0.1,
      1e300,
      -0.0,
      json{{"zeta", 1}, {"alpha", json::array({json::object(), json::array(), "x"})}, {"k\"ey\n", nullptr}},
      json::array({json{{"role", "user"}, {"content", std::string(300, 'u')}}, 2.5, false}),
  };
  for (const json& value : values) {
    for (auto handler : {json::error_handler_t::strict, json::error_handler_t::replace}) {
      std::string out = "<";
      append_json_text(out, value, handler);
      EXPECT_EQ(out, "<" + value.dump(-1, ' ', false, handler)) << value.dump();
    }
  }
  // The ordered form keeps the members as they came, nested too.
  const auto ordered = nlohmann::ordered_json::parse(
      R"({"zeta":1,"alpha":[{"y":null,"b":"x\n"},[],2.5],"k\"ey":{"z":{"a":-0.0,"c":18446744073709551615}}})");
  for (auto handler : {json::error_handler_t::strict, json::error_handler_t::replace}) {
    std::string out;
    append_json_text(out, ordered, handler);
    EXPECT_EQ(out, ordered.dump(-1, ' ', false, handler));
  }
  nlohmann::ordered_json ordered_invalid = nlohmann::ordered_json::object();
  ordered_invalid["z"] = "a";
  ordered_invalid["bad"] = "x\xff";
  std::string ordered_replaced;
  append_json_text(ordered_replaced, ordered_invalid, json::error_handler_t::replace);
  EXPECT_EQ(ordered_replaced, ordered_invalid.dump(-1, ' ', false, json::error_handler_t::replace));
  std::string ordered_strict;
  EXPECT_THROW(append_json_text(ordered_strict, ordered_invalid), nlohmann::ordered_json::type_error);
  // Invalid UTF-8: replaced as the library replaces it, or refused as it refuses it.
  const json invalid = json{{"ok", "a"}, {"bad", "x\xff"}};
  std::string replaced;
  append_json_text(replaced, invalid, json::error_handler_t::replace);
  EXPECT_EQ(replaced, invalid.dump(-1, ' ', false, json::error_handler_t::replace));
  std::string strict;
  EXPECT_THROW(append_json_text(strict, invalid), json::type_error);
}

// The run stops at the first byte to escape or past ASCII wherever it falls against the steps it is read in,
// and a text holding one is written as the library writes it.
TEST(ChatWire, PlainRunStopsAtTheFirstByteToEscape) {
  for (int byte = 0; byte < 256; ++byte) {
    const auto b = static_cast<unsigned char>(byte);
    const bool plain = b >= 0x20 && b < 0x7f && b != '"' && b != '\\';
    // Long enough for a step of sixteen, one of eight and a byte-wise tail.
    for (std::size_t at = 0; at < 44; ++at) {
      std::string text(44, 'u');
      text[at] = static_cast<char>(b);
      ASSERT_EQ(plain_ascii_prefix(text), plain ? text.size() : at) << byte << " at " << at;
      // An invalid UTF-8 byte alone is the replacing handler's to write.
      std::string out;
      append_json_string(out, text, json::error_handler_t::replace);
      ASSERT_EQ(out, json(text).dump(-1, ' ', false, json::error_handler_t::replace)) << byte << " at " << at;
    }
  }
  EXPECT_EQ(plain_ascii_prefix(""), 0u);
  EXPECT_EQ(plain_ascii_prefix("seven c"), 7u);
}

TEST(ChatWire, WholeReply) {
  auto full = parse_chat_completion_reply(json::parse(R"({"model":"served","choices":[
      {"finish_reason":"tool_calls","message":{"content":"","tool_calls":null}},{"message":{"content":"no"}}],
      "usage":{"prompt_tokens":7,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":2},
               "completion_tokens_details":{"reasoning_tokens":-1}}})"),
                                          "asked");
  EXPECT_EQ(full.finish_reason, "tool_calls");
  EXPECT_EQ(full.content, "");
  EXPECT_EQ(full.tool_calls, json(nullptr));
  EXPECT_EQ(full.model, "served");
  EXPECT_EQ(full.prompt_tokens, 7u);
  EXPECT_EQ(full.cached_tokens, 2u);
  EXPECT_EQ(full.completion_tokens, 3u);
  EXPECT_EQ(full.reasoning_tokens, 0u);

  auto empty = parse_chat_completion_reply(json::parse(R"({"choices":[],"usage":{"prompt_tokens":4.0,"completion_tokens":5}})"),
                                           "asked");
  EXPECT_EQ(empty.finish_reason, "stop");
  EXPECT_FALSE(empty.content);
  EXPECT_FALSE(empty.tool_calls);
  EXPECT_EQ(empty.model, "asked");
  EXPECT_EQ(empty.prompt_tokens, 0u);
  EXPECT_EQ(empty.completion_tokens, 5u);
}

TEST(ChatWire, StreamLines) {
  ChatStreamState state;
  int observed = 0;
  state.outcome_tracker = [&](const json&) { ++observed; };
  for (const char* ignored : {"Data: {\"model\":\"x\"}", "data :{\"model\":\"x\"}", "data", "data:", "event: x",
                              "data: [done]", "data: {broken", "data: \xff{}"}) {
    parse_chat_stream_line(state, ignored);
  }
  EXPECT_FALSE(state.model);
  EXPECT_FALSE(state.done);
  EXPECT_EQ(observed, 0);

  parse_chat_stream_line(state, R"(data:{"model":"m1","usage":{"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":5}}})");
  parse_chat_stream_line(state, R"(data: {"usage":null,"choices":[{"delta":{"content":"Hel","tool_calls":[
      {"index":1,"id":"b","function":{"name":"second","arguments":"{}"}}]}}]})");
  parse_chat_stream_line(state, R"(data: {"choices":[{"delta":{"content":"lo","tool_calls":[
      {"id":"a","function":{"name":"fir","arguments":"{\"x\""}},{"function":{"name":"st","arguments":":1}"}}]}}]})");
  parse_chat_stream_line(state, R"(data: {"model":"m2","usage":{"prompt_tokens":4,"completion_tokens":2,
      "prompt_tokens_details":{"cached_tokens":1}},"choices":[{"finish_reason":"tool_calls","delta":{}}]})");
  EXPECT_EQ(observed, 4);
  parse_chat_stream_line(state, "data:   [DONE]  ");
  EXPECT_TRUE(state.done);

  ChatCompletionResult result = finish_chat_stream(std::move(state), "asked");
  EXPECT_EQ(result.content, "Hello");
  EXPECT_EQ(result.model, "m2");
  EXPECT_EQ(result.finish_reason, "tool_calls");
  EXPECT_EQ(result.prompt_tokens, 4u);
  EXPECT_EQ(result.cached_tokens, 5u);
  EXPECT_EQ(result.completion_tokens, 2u);
  ASSERT_TRUE(result.tool_calls);
  EXPECT_EQ(result.tool_calls->dump(),
            R"([{"function":{"arguments":"{\"x\":1}","name":"first"},"id":"a","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"second"},"id":"b","type":"function"}])");

  ChatStreamState bare;
  parse_chat_stream_line(bare, R"(data: {"choices":[{"finish_reason":"length"}],"usage":{"completion_tokens":1}})");
  ChatCompletionResult finished = finish_chat_stream(std::move(bare), "asked");
  EXPECT_EQ(finished.finish_reason, "length");
  EXPECT_FALSE(finished.content);
  EXPECT_FALSE(finished.tool_calls);
  EXPECT_EQ(finished.model, "asked");
}

TEST(ChatWire, ErrorTexts) {
  EXPECT_EQ(upstream_error_message(R"({"error":{"message":"quota"}})"), "quota");
  EXPECT_EQ(upstream_error_message(R"({"error":{"message":""}})"), R"({"error":{"message":""}})");
  std::string letters;
  for (int i = 0; i < 600; ++i) letters += "\xc3\xa9";
  EXPECT_EQ(upstream_error_message(letters), letters.substr(0, 1000));

  auto context = local_error_code(400, R"({"error":{"message":"the request EXCEEDS the available Context size"}})");
  EXPECT_EQ(context.code, "context_length_exceeded");
  EXPECT_EQ(context.message, "the request EXCEEDS the available Context size");
  auto other = local_error_code(503, "busy");
  EXPECT_EQ(other.code, "local_error_503");
  EXPECT_EQ(other.message, "busy");

  EXPECT_EQ(sse_error_event("c", "m"), "data: {\"error\":{\"code\":\"c\",\"message\":\"m\",\"type\":\"c\"}}\n\n");
}

TEST(ChatWire, ModelIds) {
  EXPECT_EQ(model_ids_from_list(json::parse(R"([{"id":"a"},{"id":""}])")).value(), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(model_ids_from_list(json::array()).value(), std::vector<std::string>{});
  EXPECT_EQ(model_ids_from_list(json::parse(R"([{"id":"a"},{"id":5}])")).error().what(),
            "response contains a model without a string id");
}

}  // namespace
}  // namespace tavrin::models::providers
