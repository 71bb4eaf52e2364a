#include "models/routing/completion.hpp"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "accounts/account_startup.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "models/policy_test_support.hpp"
#include "models/provider_store_support.hpp"
#include "models/providers/chat_wire.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/stream.hpp"

namespace tavrin::models::routing::policy_test {
namespace {

using nlohmann::json;
using tavrin::test::FakeHttpServer;
using tavrin::test::FakeReply;
TEST(ChatCompletionObject, BuildsTheMessageAndUsage) {
  providers::Completion completion;
  completion.finish_reason = "tool_calls";
  completion.content = "ignored";
  completion.tool_calls = json::array({{{"id", "c1"}}});
  completion.input_tokens = 7;
  completion.output_tokens = 3;
  completion.cached_input_tokens = 100;
  auto object = chat_completion_response_json(completion, "fallback-model", real_clock().system_now());
  EXPECT_TRUE(object["id"].get<std::string>().starts_with("chatcmpl-"));
  EXPECT_EQ(object["object"], "chat.completion");
  EXPECT_EQ(object["model"], "fallback-model");
  EXPECT_EQ(object["choices"][0]["message"],
            (json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", completion.tool_calls.value()}}));
  EXPECT_EQ(object["usage"], (json{{"completion_tokens", 3}, {"prompt_tokens", 7}, {"total_tokens", 10}}));

  providers::Completion bare;
  bare.model = "served";
  auto plain = chat_completion_response_json(bare, "x", real_clock().system_now());
  EXPECT_EQ(plain["model"], "served");
  EXPECT_EQ(plain["choices"][0]["message"], (json{{"role", "assistant"}}));
}

// The answer's text is the object's dump, for every shape of completion; a text the dump refuses is refused
// with the same error.
TEST(ChatCompletionObject, TextIsTheObjectsDump) {
  auto completion = [](auto&& shape) {
    providers::Completion c;
    c.finish_reason = "stop";
    c.input_tokens = 18446744073709551615ULL - 5;
    c.output_tokens = 2;
    shape(c);
    return c;
  };
  const providers::Completion cases[] = {
      completion([](providers::Completion& c) { c.content = "ok"; }),
      completion([](providers::Completion& c) { c.content = "caf\xc3\xa9 \"quoted\"\n\x01"; }),
      completion([](providers::Completion& c) {
        c.content = "ignored";
        c.tool_calls = json::array({{{"id", "c1"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}});
        c.finish_reason = "tool_calls";
      }),
      completion([](providers::Completion& c) { c.model = "served \xf0\x9f\x98\x80"; }),
      completion([](providers::Completion& c) { c.has_choice = false; }),
      completion([](providers::Completion& c) { c.finish_reason = ""; c.content = ""; }),
  };
  const SystemTime when = real_clock().system_now();
  for (const providers::Completion& c : cases) {
    std::string dumped;
    providers::append_json_text(dumped, chat_completion_response_json(c, "fallback \"model\"", when));
    EXPECT_EQ(chat_completion_response_text(c, "fallback \"model\"", when), dumped);
  }
  for (auto bad : {&providers::Completion::content, &providers::Completion::model}) {
    providers::Completion c = completion([](providers::Completion&) {});
    c.*bad = "x\xff";
    std::string dumped;
    std::string refused;
    try {
      providers::append_json_text(dumped, chat_completion_response_json(c, "m", when));
    } catch (const json::type_error& e) {
      refused = e.what();
    }
    ASSERT_FALSE(refused.empty());
    try {
      (void)chat_completion_response_text(c, "m", when);
      ADD_FAILURE() << "not refused";
    } catch (const json::type_error& e) {
      EXPECT_EQ(std::string(e.what()), refused);
    }
  }
}

TEST(InternalCompletionBody, AllowsOnlyTheHelperShapes) {
  const json web = json::parse(
      R"({"model":"tavrin:auto","messages":[{"role":"user","content":"q","x":1}],"plugins":[{"id":"web","max_results":10}]})");
  struct Case {
    const char* operation;
    json body;
    bool allowed;
  };
  auto with = [&](const char* pointer, json value) {
    json copy = web;
    copy[json::json_pointer(pointer)] = std::move(value);
    return copy;
  };
  const Case cases[] = {
      {"web-search", web, true},
      {"web-search", with("/plugins/0/max_results", 1), true},
      {"web-search", with("/plugins/0/max_results", 0), false},
      {"web-search", with("/plugins/0/max_results", 11), false},
      {"web-search", with("/plugins/0/max_results", 5.0), false},
      {"web-search", with("/messages/0/role", "system"), false},
      {"web-search", with("/temperature", 0), false},
      {"web-search", with("/model", "tavrin:auto-cua"), false},
      {"cua", json::parse(R"({"model":"tavrin:auto-cua","messages":[],"tools":[],"tool_choice":"auto","prompt_cache_key":"k"})"), true},
      {"cua", json::parse(R"({"model":"tavrin:auto-cua","messages":[],"stream":true})"), false},
      {"cua", json::parse(R"({"model":"tavrin:auto-cua"})"), false},
      {"chat-title", json::parse(R"({"model":"tavrin:auto","messages":[]})"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal_completion_body_allowed(c.operation, c.body), c.allowed) << c.body.dump();
}

const json kWebSearch = json::parse(
    R"({"model":"tavrin:auto","messages":[{"role":"user","content":"q"}],"plugins":[{"id":"web","max_results":3}]})");

class HelperRoad : public PolicyProfile {
 protected:
  void SetUp() override {
    PolicyProfile::SetUp();
    router_ = {.ca_pem = server_.certificate_pem(), .key = "helper-key", .port = server_.port()};
  }
  Result<CompletionPair> call(std::string operation = "web-search", json body = kWebSearch) {
    return run_current_thread(request_main_app_completion({.helper = router_}, std::move(operation), std::move(body), false));
  }
  void reply(int status, std::string body) {
    server_.on("POST", "/internal/completion/web-search", FakeReply{.status = status, .body = std::move(body)});
  }
  FakeHttpServer server_{{.tls = true}};
  HelperRouter router_;
};

TEST_F(HelperRoad, RefusesBeforeSendingWhatCannotGo) {
  EXPECT_EQ(call("chat-title").error().what(), "Unsupported managed helper operation");
  router_.key.clear();
  EXPECT_EQ(call().error().what(), "Main app router unavailable");
  router_.key = "helper-key";
  router_.ca_pem.reset();
  EXPECT_EQ(call().error().what(), "Main app router unavailable");
  router_.ca_pem = server_.certificate_pem() + server_.certificate_pem();
  EXPECT_EQ(call().error().what(), "Invalid local TLS trust anchor. Restart Tavrin.");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HelperRoad, MapsTheGatewayAnswers) {
  reply(200, R"([{"role":"assistant","content":"hi"},{"input":1,"cached_input":0,"output":2,"reasoning_output":0,"model":"m"}])");
  auto ok = call();
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(ok->first["content"], "hi");
  EXPECT_EQ(ok->second.model, "m");
  auto sent = server_.requests().at(0);
  EXPECT_EQ(sent.header("authorization"), "Bearer helper-key");
  EXPECT_EQ(sent.header("x-tavrin-account"), account_);
  EXPECT_EQ(json::parse(sent.body), kWebSearch);

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {200, R"({"a":1})", "Invalid main app completion"},
      {200, R"([{},{"input":1,"cached_input":0,"output":2,"reasoning_output":0}] x)", "Invalid main app completion"},
      {403, R"({"error":{"message":"x"}})", "x"},
      {403, R"({"error":{"message":"first","message":"last"}})", "last"},
      {400, R"({"error":{"message":""}})", ""},
      {400, R"({"error":{"message":5}})", "Main app refused the helper request"},
      {500, "plain text", "Main app refused the helper request"},
  };
  for (const auto& c : cases) {
    reply(c.status, c.body);
    auto result = call();
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().what(), c.error) << c.body;
  }
}

// A screen's text may hold bytes that are not UTF-8 (a window title, say): the request still goes, with
// them replaced, as the in-process road's backends send them.
TEST_F(HelperRoad, SendsATextThatIsNotUtf8WithItsBadBytesReplaced) {
  reply(200, R"([{"role":"assistant","content":"hi"},{"input":1,"cached_input":0,"output":2,"reasoning_output":0}])");
  json body = kWebSearch;
  body["messages"][0]["content"] = "caf\xe9";
  auto ok = call("web-search", body);
  ASSERT_TRUE(ok) << ok.error().what();
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(json::parse(server_.requests()[0].body)["messages"][0]["content"], "caf\xef\xbf\xbd");
}

TEST_F(HelperRoad, NoListenerLeavesTheOutcomeUnconfirmed) {
  router_.port = 1;
  EXPECT_EQ(call().error().what(), "Main app router unavailable; the request is unconfirmed");
}

class InProcess : public PolicyProfile {
 protected:
  RoutedRequest decision_for(const FakeHttpServer& provider) {
    RoutedRequest decision;
    decision.backend = ProviderBackend{provider.url("/v1"), "served", "key", std::nullopt, false};
    decision.provider_id = "oc";
    decision.model = "served";
    decision.requested_model = "oc:served";
    decision.routing_method = "explicit";
    decision.operation = "chat-title";
    decision.messages = json::array({{{"role", "user"}, {"content", "title this"}}});
    decision.settings = {{"temperature", 0}};
    return decision;
  }
  FakeHttpServer provider_;
};

TEST_F(InProcess, CompletesOnTheDecidedBackend) {
  provider_.on("POST", "/v1/chat/completions",
               FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                         .chunks = {"data: {\"model\":\"served-2\",\"choices\":[{\"delta\":{\"content\":\"A \"}}]}\n\n",
                                    "data: {\"choices\":[{\"finish_reason\":\"stop\",\"delta\":{\"content\":\"title\"}}],"
                                    "\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2,"
                                    "\"prompt_tokens_details\":{\"cached_tokens\":4}}}\n\ndata: [DONE]\n\n"}});
  auto db = own_database();
  auto result = run_current_thread(run_main_app_completion(decision_for(provider_), db));
  ASSERT_TRUE(result) << cloud_error_text(result.error());
  auto rows = run_current_thread(query_recent_requests(db, 100, 5));
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].backend, "oc");
  EXPECT_EQ((*rows)[0].model, "oc:served");
  EXPECT_EQ((*rows)[0].source, "chat-title");
  EXPECT_EQ((*rows)[0].resolved_model, "served-2");
  EXPECT_EQ((*rows)[0].input_tokens, 9);
  EXPECT_EQ(result->first, (json{{"role", "assistant"}, {"content", "A title"}}));
  EXPECT_EQ(result->second, (CallUsage{9, 4, 2, 0, "served-2"}));
  auto sent = json::parse(provider_.requests().at(0).body);
  EXPECT_EQ(provider_.requests()[0].header("authorization"), "Bearer key");
  EXPECT_EQ(sent["model"], "served");
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["temperature"], 0);

  provider_.on("POST", "/v1/chat/completions", FakeReply{.status = 503, .body = R"({"error":{"message":"busy"}})"});
  auto failed = run_current_thread(run_main_app_completion(decision_for(provider_), std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, RoutedCompletionError::Kind::backend);
  EXPECT_EQ(cloud_error_text(failed.error()), "cloud_error_503: busy");

  // A provider that ignores the stream request and answers one document never finishes the stream.
  provider_.on("POST", "/v1/chat/completions", FakeReply{.body = R"({"choices":[]})"});
  auto empty = run_current_thread(run_main_app_completion(decision_for(provider_), db));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(cloud_error_text(empty.error()).starts_with("cloud complete stream: closed before completion (after "));
}

Task<Result<MakerCloudReply>> failed_send(std::string text) { co_return fail(std::move(text)); }

// The maker cloud ("tavrin") may have carried out a request whose answer was lost: its transport, decode
// and 5xx failures are unconfirmed, its other refusals a plain text; no failure writes a row.
TEST_F(InProcess, TheMakerCloudsLostAnswersAreUnconfirmed) {
  auto db = own_database();
  auto run_as_maker_cloud = [&] {
    RoutedRequest decision = decision_for(provider_);
    decision.provider_id = "tavrin";
    return run_current_thread(run_main_app_completion(std::move(decision), db));
  };
  struct Case {
    const char* name;
    FakeReply reply;
    RoutedCompletionError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"503", FakeReply{.status = 503, .body = R"({"error":{"message":"busy"}})"},
       RoutedCompletionError::Kind::managed_unconfirmed, "Cloud request unconfirmed. Check your connection."},
      {"400", FakeReply{.status = 400, .body = R"({"error":{"message":"bad model"}})"},
       RoutedCompletionError::Kind::routing, "cloud_error_400: bad model"},
      {"no choice", FakeReply{.body = R"({"choices":[]})"}, RoutedCompletionError::Kind::managed_unconfirmed,
       "Cloud request unconfirmed. Check your connection."},
  };
  for (const Case& c : cases) {
    provider_.on("POST", "/v1/chat/completions", c.reply);
    auto failed = run_as_maker_cloud();
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().kind, c.kind) << c.name;
    EXPECT_EQ(cloud_error_text(failed.error()), c.text) << c.name;
  }
  // A send that failed comes back from the signed transport as its unconfirmed text; its other texts (a
  // sign-in needed, say) are definite refusals.
  const std::pair<std::string, RoutedCompletionError::Kind> sent_cases[] = {
      {std::string(kCloudUnconfirmed), RoutedCompletionError::Kind::managed_unconfirmed},
      {std::string(kSignInRequired), RoutedCompletionError::Kind::routing},
  };
  for (const auto& [text, kind] : sent_cases) {
    RoutedRequest decision = decision_for(provider_);
    decision.provider_id = "tavrin";
    ProviderBackend& backend = std::get<ProviderBackend>(decision.backend);
    backend.managed = true;
    backend.maker_sender = [text](MakerChatRequest) { return failed_send(text); };
    auto failed = run_current_thread(run_main_app_completion(std::move(decision), db));
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error().kind, kind) << text;
    EXPECT_EQ(cloud_error_text(failed.error()), text);
  }
  auto rows = run_current_thread(query_recent_requests(db, 100, 5));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// The on-device server's own model name is never the resolved model: the route's is. The row's thread is
// the request's own user.
TEST_F(InProcess, TheOnDeviceServersModelNameIsNotReported) {
  provider_.on("POST", "/v1/chat/completions",
               FakeReply{.body = R"({"model":"gguf-file","choices":[{"message":{"role":"assistant","content":"T"}}],)"
                                 R"("usage":{"prompt_tokens":3,"completion_tokens":1}})"});
  auto client = HttpClient::create({});
  ASSERT_TRUE(client);
  RoutedRequest decision = decision_for(provider_);
  decision.backend = providers::LocalChatEndpoint{provider_.url(""), "local-request-name", *client};
  decision.provider_id = "local";
  decision.model = "qwen-local";
  decision.user = "thread-7";
  auto db = own_database();
  auto answered = run_current_thread(run_main_app_completion(decision, db));
  ASSERT_TRUE(answered) << cloud_error_text(answered.error());
  EXPECT_EQ(answered->second.model, "qwen-local");
  auto rows = run_current_thread(query_recent_requests(db, 100, 5));
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].resolved_model, "qwen-local");
  EXPECT_EQ((*rows)[0].thread_id, "thread-7");
  EXPECT_EQ((*rows)[0].backend, "local");
}

class InternalRoute : public PolicyProfile {
 protected:
  InternalCompletionReply handle(std::string operation, HttpHeaders headers, json body = kWebSearch) {
    return run_current_thread(handle_internal_completion(provider_store_.registry(), route_services_,
                                                         std::move(operation), headers, std::move(body), std::nullopt));
  }
  HttpHeaders account_header(std::optional<std::string> value = std::nullopt) {
    HttpHeaders headers;
    headers.add("x-tavrin-account", value.value_or(account_));
    return headers;
  }
  void write_current_user(const std::string& id) { ASSERT_TRUE(accounts::write_current_user(id)); }
};

TEST_F(InternalRoute, GatesInOrder) {
  EXPECT_EQ(handle("chat-title", {}).status, 404);
  EXPECT_EQ(handle("web-search", account_header()).status, 403);  // no current user yet
  write_current_user("someone-else");
  EXPECT_EQ(handle("web-search", account_header()).status, 403);
  write_current_user(account_);
  std::string upper = account_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(handle("web-search", account_header(upper)).status, 403);
  EXPECT_EQ(handle("web-search", {}).status, 403);

  json extra = kWebSearch;
  extra["temperature"] = 0;
  auto shape = handle("web-search", account_header(), extra);
  EXPECT_EQ(shape.status, 400);
  EXPECT_TRUE(shape.body.empty());

  // The maker cloud cannot be reached without a personal session yet: its refusal is passed on.
  auto refused = handle("web-search", account_header());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.content_type, "application/json");
  EXPECT_EQ(refused.body,
            R"({"error":{"message":"personal_sign_in_required: Sign in to resume automations and cloud access.","type":"router_error"}})");
}

TEST(OverflowId, IsThirtyTwoLowerCaseHexDigits) {
  auto id = new_overflow_response_id();
  ASSERT_EQ(id.size(), 14u + 32u);
  EXPECT_TRUE(id.starts_with("resp_overflow_"));
  EXPECT_EQ(id.substr(14).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, new_overflow_response_id());
}

// In the desktop process a completion is routed by the road's own registry and its usage row goes to the
// road's database; a road made without the program's knows the built-in providers alone.
TEST_F(InProcess, TheRoadsRegistryRoutesAndItsDatabaseTakesTheUsageRow) {
  provider_.on("POST", "/v1/chat/completions",
               FakeReply{.body = "data: {\"choices\":[{\"delta\":{\"content\":\"T\"},\"finish_reason\":\"stop\"}],"
                                 "\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n"});
  providers::test_support::MemoryProviderStore store;
  ASSERT_TRUE(run_current_thread(store.registry().upsert(providers::Provider{
      .id = "oc", .display_name = "OC", .base_url = provider_.url("/v1"), .api_key = "key", .models = {"served"}})));
  auto db = own_database();
  // Not owned: the fixture's store outlives the call.
  const CompletionRoad road{.providers = std::shared_ptr<providers::ProviderStore>(std::shared_ptr<void>(), &store.registry()),
                            .usage_database = database::app::app_database_source(db)};
  const json body = {{"model", "oc:served"}, {"messages", json::array({{{"role", "user"}, {"content", "title this"}}})}};

  auto answered = run_current_thread(request_main_app_completion(road, "chat-title", body, false));
  ASSERT_TRUE(answered) << answered.error().what();
  EXPECT_EQ(answered->first["content"], "T");
  auto rows = run_current_thread(query_recent_requests(db, 100, 5));
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].backend, "oc");
  EXPECT_EQ((*rows)[0].source, "chat-title");

  EXPECT_FALSE(run_current_thread(request_main_app_completion({}, "chat-title", body, false)));
  EXPECT_EQ(provider_.requests().size(), 1u);
}

}  // namespace
}  // namespace tavrin::models::routing::policy_test
