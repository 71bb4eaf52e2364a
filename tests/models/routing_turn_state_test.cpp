#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "models/routing/responses.hpp"
#include "models/routing/server.hpp"

namespace tavrin::models::routing {
namespace {

HttpHeaders with_state(std::string value) {
  HttpHeaders headers;
  headers.add("x-codex-turn-state", std::move(value));
  return headers;
}

TEST(TurnStateEnvelope, RoundTripsUnderItsOwnScopeOnly) {
  const std::string state = "opaque\tstate-1";
  auto envelope = wrap_upstream_turn_state("scopeA", state);
  ASSERT_TRUE(envelope);
  EXPECT_TRUE(envelope->starts_with("tavrin-v1.scopeA."));
  EXPECT_EQ(unwrap_client_turn_state("scopeA", with_state(*envelope)), state);
  EXPECT_EQ(unwrap_client_turn_state("scopeB", with_state(*envelope)), std::nullopt);
  EXPECT_EQ(unwrap_client_turn_state("scopeA", HttpHeaders()), std::nullopt);

  EXPECT_TRUE(wrap_upstream_turn_state("s", std::string(kMaxTurnState, 'a')));
  EXPECT_FALSE(wrap_upstream_turn_state("s", std::string(kMaxTurnState + 1, 'a')));
  EXPECT_TRUE(wrap_upstream_turn_state("s", "line\nbreak"));  // the state itself travels encoded
  EXPECT_FALSE(wrap_upstream_turn_state("s\n", "v"));
}

TEST(TurnStateEnvelope, DropsMalformedClientValues) {
  const std::string line_feed = base64url_encode(byte_view("a\nb"));
  const char* cases[] = {
      "",                                 // empty
      "tavrin-v1.scopeA",                 // no dot after the scope
      "tavrin-v2.scopeA.YWJj",            // another version
      "tavrin-v1.scopeA.YWI=",            // padding
      "tavrin-v1.scopeA.YW.Jj",           // a dot inside the encoded part
      "tavrin-v1.scopeA.YW*j",            // outside the alphabet
      "tavrin-v1.scopeA.\x7f",            // not a header value
  };
  for (const char* value : cases) {
    EXPECT_EQ(unwrap_client_turn_state("scopeA", with_state(value)), std::nullopt) << value;
  }
  EXPECT_EQ(unwrap_client_turn_state("scopeA", with_state("tavrin-v1.scopeA." + line_feed)), std::nullopt);
  EXPECT_EQ(unwrap_client_turn_state("s", with_state("tavrin-v1.s." + std::string(21'847, 'A'))), std::nullopt);
}

TEST(TurnScopeFingerprint, FramesEveryPiece) {
  const std::string plain = turn_scope_fingerprint("[]", {"ab", "c"});
  // SHA-256 over each piece after its length as 8 big-endian bytes, in base64url without padding: the
  // scope inside envelopes already handed out.
  EXPECT_EQ(plain, "8mfikV8lv0yjRaT-EMwdcMApPbSXLaljnltda0pipwQ");
  EXPECT_NE(plain, turn_scope_fingerprint("[]", {"a", "bc"}));
  EXPECT_NE(plain, turn_scope_fingerprint("[]", {"ab", "c", ""}));
  EXPECT_EQ(plain, turn_scope_fingerprint("[]", {"ab", "c"}));
}

TEST(RoutingScopeKey, TakesTheConversationIdentifiersAsSent) {
  const std::string key = router_key();
  auto scope = [](const char* body) { return routing_scope_key(nlohmann::ordered_json::parse(body), "tavrin"); };
  EXPECT_EQ(scope("{}"), "[\"" + key + "\",\"tavrin\",null,null]");
  EXPECT_EQ(scope("{\"prompt_cache_key\":null}"), scope("{}"));
  EXPECT_NE(scope("{\"prompt_cache_key\":\"null\"}"), scope("{}"));
  EXPECT_EQ(scope("{\"prompt_cache_key\":{\"b\":1,\"a\":2},\"client_metadata\":{\"thread_id\":\"t\"}}"),
            "[\"" + key + "\",\"tavrin\",{\"a\":2,\"b\":1},\"t\"]");
  // The same text as the dump of the array of the two members, where they are found, with texts that are
  // not UTF-8 replaced.
  std::vector<nlohmann::ordered_json> bodies = {
      nlohmann::ordered_json::parse(R"({"client_metadata":["thread_id"]})"),
      nlohmann::ordered_json::parse(R"({"client_metadata":"thread_id"})"),
      nlohmann::ordered_json::parse(R"({"client_metadata":{"thread_id":[1,{"z":"\u00e9","y":-2.5}]}})"),
      nlohmann::ordered_json::parse(R"({"prompt_cache_key":"quote \" and \n\u0001"})"),
      nlohmann::ordered_json::parse(R"(["prompt_cache_key"])"),
  };
  nlohmann::ordered_json bad = nlohmann::ordered_json::object();
  bad["prompt_cache_key"] = "\xff\xfe bad";
  bad["client_metadata"]["thread_id"] = "\xc3";
  bodies.push_back(bad);
  for (const auto& body : bodies) {
    nlohmann::json array = nlohmann::json::array({key, "tavrin", nullptr, nullptr});
    if (body.is_object() && body.contains("prompt_cache_key")) array[2] = to_plain_json(body["prompt_cache_key"]);
    const auto thread = nlohmann::ordered_json::json_pointer("/client_metadata/thread_id");
    if (body.is_object() && body.contains(thread)) array[3] = to_plain_json(body.at(thread));
    EXPECT_EQ(routing_scope_key(body, "tavrin"), array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << body.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  }

  // A token refresh keeps the scope; another account or model does not.
  CodexBackend codex{"https://chatgpt.example/backend-api/codex", "token-1", "acct", "gpt"};
  const auto before = backend_scope_parts(codex);
  codex.access_token = "token-2";
  EXPECT_EQ(backend_scope_parts(codex), before);
  codex.account_id = "other";
  EXPECT_NE(backend_scope_parts(codex), before);
  ProviderBackend keyless{"https://p.example/v1", "m", "", std::nullopt, false};
  EXPECT_EQ(backend_scope_parts(keyless), (std::vector<std::string>{"openai-compatible", "https://p.example/v1", "m", ""}));
}

}  // namespace
}  // namespace tavrin::models::routing
