#include "models/routing/decision.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "models/policy_test_support.hpp"
#include "models/routing/approval_review.hpp"
#include "models/routing/chatgpt_token.hpp"
#include "models/routing/snapshot.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::models::routing::policy_test {
namespace {

using nlohmann::json;
using providers::Provider;
using providers::ProviderKind;
using providers::ProviderIdSet;

std::vector<Provider> test_providers(bool with_cloud = true) {
  std::vector<Provider> list = {
      {"local", ProviderKind::local, "On-device", std::nullopt, std::nullopt, true, {}},
      {"tavrin", ProviderKind::open_ai_compatible, "Tavrin",
       with_cloud ? std::optional<std::string>("https://cloud.test/v1/openrouter") : std::optional<std::string>(" "),
       std::nullopt, true, {}},
  };
  if (with_cloud) {
    list.push_back({"oc", ProviderKind::open_ai_compatible, "Other", "https://oc.test/v1", "key", false, {}});
    list.push_back({"nobase", ProviderKind::open_ai_compatible, "No base", std::nullopt, "key", false, {}});
    list.push_back({"gpt", ProviderKind::open_ai_codex, "ChatGPT", std::nullopt, std::nullopt, false, {}});
  }
  return list;
}

std::vector<ComplexityStrategy> test_strategies() {
  auto list = builtin_strategies();
  list.push_back({"mine", "Mine", {"tavrin", "x"}, {"oc", "m"}, 3, false});
  list.push_back({"localonly", "Local", {"local", "a"}, {"local", "b"}, 3, false});
  list.push_back({"chatgpt", "ChatGPT", {"gpt", "gpt-5"}, {"gpt", "gpt-5"}, 3, false});
  return list;
}

RouteContext inputs(bool local, bool reachable, bool with_cloud = true) {
  RouteContext in;
  // Nothing listens on port 1: every rating call fails at once and the fast target is used.
  in.chat_base_url = "http://127.0.0.1:1";
  in.local_model_id = "gemma-4-e4b";
  in.providers = shared_list(test_providers(with_cloud));
  in.strategies = shared_list(test_strategies());
  in.local_chat_enabled = local;
  in.cloud_reachable = reachable;
  return in;
}

Result<RoutedRequest> route(RouteContext in, json body, std::string operation = "chat", bool allow = true) {
  return run_current_thread(route_request(std::move(in), std::move(body), std::move(operation), allow));
}

// The ChatGPT sign-in as a route is handed it: a stored credential valid for long, or none.
CodexTokenSource chatgpt_sign_in(bool signed_in) {
  CodexTokenSource source;
  source.load = [signed_in]() -> Task<Result<CodexAuth>> {
    if (!signed_in) co_return fail("not signed in to ChatGPT");
    co_return CodexAuth{"access", "refresh", std::numeric_limits<std::uint64_t>::max() / 2, "acct"};
  };
  source.save = [](CodexAuth) -> Task<Status> { co_return Status{}; };
  source.clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_seconds(1));
  return source;
}

class RouteDecisionTest : public PolicyProfile {};

TEST_F(RouteDecisionTest, DecidesBackendModelAndMethod) {
  struct Case {
    const char* name;
    json body;
    std::string operation = "chat";
    bool allow = true;
    bool local = false;
    bool reachable = true;
    bool with_cloud = true;
    bool chatgpt = false;
    std::string error{};  // the whole text, or its beginning when it ends with "..."
    std::string provider{};
    std::string model{};
    std::string method{};
    bool network_fallback = false;
    std::string kind{};
  };
  const std::string codex_strict =
      "chat: pinned model 'gpt:gpt-5' is unavailable: Codex authentication failed and fallback is disabled: not signed in "
      "to ChatGPT";
  const Case cases[] = {
      {.name = "not an object", .body = json::array(), .provider = "tavrin", .model = "auto", .method = "setting", .kind = "openai-compatible"},
      {.name = "empty model", .body = {{"model", ""}}, .provider = "tavrin", .model = "auto", .method = "setting", .kind = "openai-compatible"},
      {.name = "local pin, AI off", .body = {{"model", "local:gemma-4-e4b"}},
       .error = "This chat is pinned to an on-device model, but On-device AI is off. Turn it on or choose a cloud model."},
      {.name = "local pin, AI on", .body = {{"model", "local:whatever"}}, .local = true, .provider = "local", .model = "gemma-4-e4b", .method = "explicit", .kind = "local"},
      {.name = "cloud pin keeps its model", .body = {{"model", "tavrin:some"}}, .provider = "tavrin", .model = "some", .method = "explicit", .kind = "openai-compatible"},
      {.name = "setting prefers strong", .body = {{"model", "strategy:mine"}}, .provider = "oc", .model = "m", .method = "setting", .kind = "openai-compatible"},
      {.name = "setting skips local tiers", .body = {{"model", "strategy:localonly"}}, .provider = "tavrin", .model = "auto", .method = "setting", .kind = "openai-compatible"},
      {.name = "no cloud at all", .body = {{"model", "auto"}}, .with_cloud = false, .error = "On-device AI is off and no usable cloud model is configured"},
      {.name = "relaxed pin offline", .body = {{"model", "oc:m"}}, .local = true, .reachable = false, .provider = "local", .model = "gemma-4-e4b", .method = "explicit", .network_fallback = true, .kind = "local"},
      {.name = "strict pin offline", .body = {{"model", "oc:m"}}, .allow = false, .local = true, .reachable = false,
       .error = "chat: pinned model 'oc:m' is unavailable (network unreachable or provider not configured) and fallback is disabled for this call"},
      {.name = "failed rating uses fast", .body = {{"model", "strategy:mine"}}, .local = true, .provider = "tavrin", .model = "auto", .method = "classifier", .kind = "openai-compatible"},
      {.name = "strategy offline goes on-device", .body = {{"model", "strategy:mine"}}, .local = true, .reachable = false, .provider = "local", .model = "gemma-4-e4b", .method = "classifier", .network_fallback = true, .kind = "local"},
      {.name = "provider without address falls back", .body = {{"model", "nobase:m"}}, .provider = "tavrin", .model = "auto", .method = "explicit", .kind = "openai-compatible"},
      {.name = "strict provider without address", .body = {{"model", "nobase:m"}}, .allow = false,
       .error = "chat: pinned model 'nobase:m' is unavailable (network unreachable or provider not configured) and fallback is disabled for this call"},
      {.name = "address missing, AI on", .body = {{"model", "nobase:m"}}, .local = true, .provider = "local", .model = "gemma-4-e4b", .method = "explicit", .kind = "local"},
      {.name = "unknown provider, AI on", .body = {{"model", "ghost:m"}}, .local = true, .provider = "local", .model = "gemma-4-e4b", .method = "explicit", .kind = "local"},
      {.name = "unknown provider, no fallback", .body = {{"model", "ghost:m"}}, .with_cloud = false,
       .error = "provider 'ghost' is unavailable and no usable cloud fallback is configured"},
      {.name = "codex failure, AI off", .body = {{"model", "gpt:gpt-5"}}, .provider = "tavrin", .model = "auto", .method = "explicit", .kind = "openai-compatible"},
      {.name = "codex failure, AI on", .body = {{"model", "gpt:gpt-5"}}, .local = true, .provider = "local", .model = "gemma-4-e4b", .method = "explicit", .kind = "local"},
      {.name = "codex failure, strict", .body = {{"model", "gpt:gpt-5"}}, .allow = false, .error = codex_strict},
      {.name = "codex strategy failure, AI off", .body = {{"model", "strategy:chatgpt"}}, .provider = "tavrin", .model = "auto", .method = "setting", .kind = "openai-compatible"},
      {.name = "codex strategy failure, AI on", .body = {{"model", "strategy:chatgpt"}}, .local = true, .provider = "local", .model = "gemma-4-e4b", .method = "classifier", .kind = "local"},
      {.name = "codex strategy signed in", .body = {{"model", "strategy:chatgpt"}}, .chatgpt = true, .provider = "gpt", .model = "gpt-5", .method = "setting", .kind = "codex"},
      {.name = "strategy by short name", .body = {{"model", "auto-eco"}}, .provider = "tavrin", .model = "auto", .method = "setting", .kind = "openai-compatible"},
      {.name = "codex signed in", .body = {{"model", "gpt:gpt-5"}}, .allow = false, .chatgpt = true, .provider = "gpt", .model = "gpt-5", .method = "explicit", .kind = "codex"},
      {.name = "codex offline goes on-device", .body = {{"model", "gpt:gpt-5"}}, .local = true, .reachable = false, .chatgpt = true, .provider = "local", .model = "gemma-4-e4b", .method = "explicit", .network_fallback = true, .kind = "local"},
      {.name = "review is a strict pin", .body = {{"model", "tavrin:auto"}}, .operation = "approval-review", .local = true, .reachable = false,
       .error = "approval-review: pinned model 'tavrin:auto' is unavailable (network unreachable or provider not configured) and fallback is disabled for this call"},
      {.name = "review of a strategy uses strong", .body = {{"model", "strategy:mine"}}, .operation = "approval-review", .provider = "oc", .model = "m", .method = "explicit", .kind = "openai-compatible"},
      {.name = "review of a missing strategy", .body = {{"model", "strategy:gone"}}, .operation = "approval-review",
       .error = "The selected approval-review strategy is unavailable. Choose a model or switch to Ask for approval."},
      {.name = "review by the model in use", .body = {{"model", "local:gemma-4-e4b"}}, .operation = "approval-review", .local = true, .provider = "local", .model = "gemma-4-e4b", .method = "explicit", .kind = "local"},
      {.name = "review by another local model", .body = {{"model", "local:gemma-4-26b-a4b"}}, .operation = "approval-review", .local = true,
       .error = "The selected on-device approval-review model cannot be served. Activate it or switch to Ask for approval."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteContext in = inputs(c.local, c.reachable, c.with_cloud);
    in.codex_tokens = chatgpt_sign_in(c.chatgpt);
    auto decided = route(std::move(in), c.body, c.operation, c.allow);
    if (!c.error.empty()) {
      ASSERT_FALSE(decided);
      if (c.error.ends_with("...")) {
        EXPECT_TRUE(decided.error().what().starts_with(c.error.substr(0, c.error.size() - 3))) << decided.error().what();
      } else {
        EXPECT_EQ(decided.error().what(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(decided) << decided.error().what();
    EXPECT_EQ(decided->provider_id, c.provider);
    EXPECT_EQ(decided->model, c.model);
    EXPECT_EQ(decided->routing_method, c.method);
    EXPECT_EQ(decided->network_fallback, c.network_fallback);
    EXPECT_EQ(backend_kind(decided->backend), c.kind);
    EXPECT_FALSE(decided->classifier_score);
  }
}

TEST_F(RouteDecisionTest, CarriesTheRequestPartsAndTheLastChatUser) {
  json body = {{"model", "tavrin:m"},   {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
               {"stream", true},        {"tools", json::array()},
               {"routing_turn_key", "t"}, {"routing_continuation", true},
               {"user", "thread-1"},    {"temperature", 0.5}};
  // The routes share one memory, as the program's do.
  RouteContext in = inputs(false, true);
  auto decided = route(in, body);
  ASSERT_TRUE(decided);
  EXPECT_TRUE(decided->stream);
  EXPECT_EQ(decided->messages, body["messages"]);
  EXPECT_EQ(decided->tools, json::array());
  EXPECT_EQ(decided->settings, (json{{"temperature", 0.5}, {"user", "thread-1"}}));
  EXPECT_EQ(decided->requested_model, "tavrin:m");
  EXPECT_EQ(decided->forwarded_model, "tavrin:m");
  EXPECT_EQ(in.memory->last_chat_user(), "thread-1");
  const auto& backend = std::get<ProviderBackend>(decided->backend);
  EXPECT_TRUE(backend.managed);
  EXPECT_EQ(backend.account_id, account_);

  ASSERT_TRUE(route(in, {{"model", "auto"}, {"user", "other"}}, "cua"));
  ASSERT_TRUE(route(in, {{"model", "auto"}, {"user", ""}}));
  EXPECT_EQ(in.memory->last_chat_user(), "thread-1");

  auto bare = route(inputs(false, true), {{"model", 5}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->requested_model, "auto");
  EXPECT_EQ(bare->messages, json::array());
  EXPECT_FALSE(bare->stream);
  EXPECT_FALSE(bare->tools);
}

TEST_F(RouteDecisionTest, ARatedStrategyRouteReportsItsScoreAndReusesIt) {
  tavrin::test::FakeHttpServer local_server;
  local_server.on("POST", "/v1/chat/completions", tavrin::test::FakeReply{.body = R"({"choices":[{"message":{"content":"4"}}]})"});
  RouteContext in = inputs(true, true);
  in.chat_base_url = local_server.url();
  json body = {{"model", "strategy:mine"},
               {"routing_turn_key", "turn-1"},
               {"messages", json::array({{{"role", "user"}, {"content", "design a system"}}})}};
  auto first = route(in, body);
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->provider_id, "oc");
  EXPECT_EQ(first->routing_method, "classifier");
  EXPECT_EQ(first->classifier_score, 4);

  body["routing_continuation"] = true;
  auto next = route(in, body);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->routing_method, "classifier-cached");
  EXPECT_EQ(next->classifier_score, 4);
  EXPECT_EQ(local_server.requests().size(), 1u);
}

TEST_F(RouteDecisionTest, TheGatewayStepGuardsReviewsOfRestoredSettings) {
  write_profile_file("strategies.json", "{damaged");
  auto review = run_current_thread(route_gateway_request(provider_store_.registry(), route_services_, "approval-review", {{"model", "strategy:auto"}}, true));
  ASSERT_FALSE(review);
  EXPECT_EQ(review.error().what(), kApprovalReviewSettingsRestored);

  auto chat = run_current_thread(route_gateway_request(provider_store_.registry(), route_services_, "chat", {{"model", "strategy:auto"}}, true));
  ASSERT_TRUE(chat) << chat.error().what();
  EXPECT_EQ(chat->provider_id, "tavrin");
  EXPECT_EQ(chat->routing_method, "setting");

  ASSERT_TRUE(upsert_strategy_entry(auto_preset_strategy()));
  EXPECT_TRUE(run_current_thread(route_gateway_request(provider_store_.registry(), route_services_, "approval-review", {{"model", "strategy:auto"}}, true)));
}

TEST_F(RouteDecisionTest, TheGatewayStepTakesTheSenderAndProbeOfItsRouteServices) {
  auto route = [this] {
    return run_current_thread(
        route_gateway_request(provider_store_.registry(), route_services_, "chat", {{"model", "strategy:auto"}}, true));
  };
  auto bare = route();
  ASSERT_TRUE(bare) << bare.error().what();
  const auto* unsent = std::get_if<ProviderBackend>(&bare->backend);
  ASSERT_NE(unsent, nullptr);
  EXPECT_TRUE(unsent->managed);
  EXPECT_FALSE(unsent->maker_sender) << "no sender: its calls answer that a sign-in is required";

  int probes = 0;
  route_services_.set_network_probe({.ensure_running = [&probes] { ++probes; }, .reachable = [] { return true; }});
  route_services_.set_maker_cloud_sender(
      [](MakerChatRequest) -> Task<Result<MakerCloudReply>> { co_return fail("sent through the services"); });
  auto routed = route();
  ASSERT_TRUE(routed) << routed.error().what();
  const auto* cloud = std::get_if<ProviderBackend>(&routed->backend);
  ASSERT_NE(cloud, nullptr);
  auto sent = run_current_thread(send_maker_chat_completion({.body = "{}"}, cloud->maker_sender));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().what(), "sent through the services");
  EXPECT_EQ(probes, 1);
}

TEST_F(RouteDecisionTest, RequestsShareOneSnapshotUntilTheInstallationChanges) {
  auto snapshot = [this] { return run_current_thread(routing_snapshot(provider_store_.registry())); };
  (void)snapshot();  // the first read stores the built-in providers, which counts as a change
  const auto first = snapshot();
  EXPECT_EQ(snapshot().get(), first.get()) << "nothing changed: read from memory";
  EXPECT_FALSE(first->local_chat_enabled);

  // Another process writes a profile file in place.
  write_profile_file("local-chat.json", R"({"enabled":true})");
  const auto switched = snapshot();
  EXPECT_NE(switched.get(), first.get());
  EXPECT_TRUE(switched->local_chat_enabled);
  write_profile_file("local-chat.json", R"({"enabled":false})");
  EXPECT_FALSE(snapshot()->local_chat_enabled);

  // A command of this process saves the registry.
  Provider added{
      .id = "mine", .display_name = "Mine", .base_url = "https://api.example.com/v1", .api_key = "sk", .models = {"m1"}};
  ASSERT_TRUE(run_current_thread(provider_store_.registry().upsert(added)));
  const auto saved = snapshot();
  EXPECT_NE(saved.get(), switched.get());
  EXPECT_TRUE(std::any_of(saved->providers.begin(), saved->providers.end(),
                          [](const Provider& p) { return p.id == "mine"; }));
  auto routed = run_current_thread(route_gateway_request(provider_store_.registry(), route_services_, "chat", {{"model", "mine:m1"}}, true));
  ASSERT_TRUE(routed) << routed.error().what();
  EXPECT_EQ(routed->provider_id, "mine");
  EXPECT_EQ(snapshot().get(), saved.get());

  // Another registry is read on its own, and this one's is read again after it.
  providers::test_support::MemoryProviderStore other;
  const auto elsewhere = run_current_thread(routing_snapshot(other.registry()));
  EXPECT_FALSE(std::any_of(elsewhere->providers.begin(), elsewhere->providers.end(),
                           [](const Provider& p) { return p.id == "mine"; }));
  const auto back = snapshot();
  EXPECT_TRUE(std::any_of(back->providers.begin(), back->providers.end(),
                          [](const Provider& p) { return p.id == "mine"; }));
}

TEST_F(RouteDecisionTest, AStoreThatCouldNotBeReadIsReadAgainByTheNextRequest) {
  providers::ProvidersFile file;
  file.providers = providers::builtin_providers();
  file.providers.push_back(Provider{
      .id = "mine", .display_name = "Mine", .base_url = "https://api.example.com/v1", .api_key = "sk", .models = {"m1"}});
  file.version = 1;
  provider_store_.put(*providers::write_providers_file_json(file));
  auto snapshot = [this] { return run_current_thread(routing_snapshot(provider_store_.registry())); };
  auto has_mine = [](const std::shared_ptr<const RoutingSnapshot>& read) {
    return std::any_of(read->providers.begin(), read->providers.end(), [](const Provider& p) { return p.id == "mine"; });
  };
  // The app database is not open yet: the built-in providers stand in, request after request (the first read
  // of the profile files may itself have repaired one of them).
  provider_store_.refuse_open(true);
  for (int request = 0; request < 2; ++request) EXPECT_FALSE(has_mine(snapshot()));
  // It opens later, and nothing was saved in between.
  provider_store_.refuse_open(false);
  const auto again = snapshot();
  EXPECT_TRUE(has_mine(again)) << "the stored providers come back without a save";
  EXPECT_EQ(snapshot().get(), again.get()) << "a registry that was read is kept";
}

TEST_F(RouteDecisionTest, PacedRequestsLookAtTheProfileFilesOncePerIntervalAndSeeOwnSavesAtOnce) {
  auto clock = std::make_shared<test::ManualClock>();
  const SnapshotChecks paced{.interval = std::chrono::seconds(1), .clock = clock.get()};
  auto snapshot = [&] { return run_current_thread(routing_snapshot(provider_store_.registry(), paced)); };
  (void)snapshot();  // the first read stores the built-in providers
  const auto first = snapshot();
  ASSERT_FALSE(first->local_chat_enabled);

  // Another process's edit is seen by the first request past the interval, not before.
  write_profile_file("local-chat.json", R"({"enabled":true})");
  clock->advance(std::chrono::milliseconds(999));
  EXPECT_EQ(snapshot().get(), first.get());
  clock->advance(std::chrono::milliseconds(1));
  const auto looked = snapshot();
  EXPECT_TRUE(looked->local_chat_enabled);

  // This process's saves are seen by the next request, however soon.
  set_local_chat(false);
  EXPECT_FALSE(snapshot()->local_chat_enabled);
  ASSERT_TRUE(upsert_strategy_entry({"paced", "Paced", {"tavrin", "x"}, {"tavrin", "y"}, 3, false}));
  const auto saved = snapshot();
  EXPECT_TRUE(std::any_of(saved->strategies.begin(), saved->strategies.end(),
                          [](const ComplexityStrategy& s) { return s.id == "paced"; }));
  EXPECT_EQ(snapshot().get(), saved.get()) << "nothing changed since: read from memory";
}

TEST(ApprovalReviewGuard, RefusesRestoredSettingsUntilConfirmed) {
  const auto strategies = test_strategies();
  const ProviderIdSet none{};
  const ProviderIdSet every{ProviderIdSet::State::unreadable, {}};
  const ProviderIdSet lists_oc{ProviderIdSet::State::ids, {"oc"}};
  const StrategyNotice no_notice{};
  const StrategyNotice fallback{StrategyNotice::Kind::config_fallback, {}};
  const StrategyNotice economy{StrategyNotice::Kind::presets_restored, {"economy"}};
  struct Case {
    const char* model;
    ProviderIdSet providers;
    StrategyNotice strategies;
    bool refused;
  };
  const Case cases[] = {
      {"strategy:economy", none, economy, true},   {"auto-eco", none, economy, true},
      {"strategy:economy", none, no_notice, false}, {"strategy:gone", none, fallback, true},
      {"strategy:gone", every, no_notice, false},   {"strategy:mine", lists_oc, no_notice, true},
      {"tavrin:auto", every, no_notice, true},      {"tavrin:auto", lists_oc, no_notice, false},
      {"", none, economy, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approval_review_settings_restored(c.model, strategies, c.providers, c.strategies), c.refused) << c.model;
  }
}

}  // namespace
}  // namespace tavrin::models::routing::policy_test
