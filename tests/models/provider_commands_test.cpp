#include "models/providers/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "policy_test_support.hpp"

namespace tavrin::models::providers {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tavrin::test::FakeHttpServer;
using tavrin::test::FakeReply;

class ProviderCommands : public routing::policy_test::PolicyProfile {
 protected:
  void store(std::vector<Provider> extra, std::optional<std::string> target = std::nullopt) const {
    ProvidersFile file;
    file.providers = builtin_providers();
    for (auto& p : extra) file.providers.push_back(std::move(p));
    file.default_target = std::move(target);
    file.version = 1;
    provider_store_.put(*write_providers_file_json(file));
  }
  ProvidersFile stored() const { return *read_providers_file(*provider_store_.stored()); }
  ProviderStore& registry() const { return provider_store_.registry(); }
  static Provider user(std::string id, std::optional<std::string> url, std::optional<std::string> key) {
    return Provider{.id = std::move(id), .kind = ProviderKind::open_ai_compatible, .display_name = "U",
                    .base_url = std::move(url), .api_key = std::move(key), .builtin = false, .models = {"m"}};
  }
};

TEST_F(ProviderCommands, ListsProvidersWithoutKeys) {
  Provider cloud_models = builtin_providers()[1];
  store({user("a", "https://user:pw@Host.example/v1/?q=1#f", "  "), user("b", "http://10.0.0.4:8080/v1/", "sk"),
         user("c", "not a url", std::nullopt)});
  ordered_json plain = run_current_thread(list_providers_command(registry(), false, false, nullptr)).value();
  ASSERT_EQ(plain.size(), 5u);
  EXPECT_EQ(plain[1]["models"], ordered_json::array({"auto"}));
  EXPECT_FALSE(plain[1].contains("managed_catalog"));
  EXPECT_EQ(plain[2].dump(),
            R"({"id":"a","kind":"open_ai_compatible","display_name":"U","base_url":"https://host.example/v1",)"
            R"("has_api_key":false,"models":["m"],"builtin":false})");
  EXPECT_EQ(plain[3]["base_url"], "http://10.0.0.4:8080/v1");
  EXPECT_EQ(plain[3]["has_api_key"], true);
  EXPECT_EQ(plain[4]["base_url"], nullptr);
  EXPECT_EQ(plain.dump().find("sk"), std::string::npos);

  int fetched = 0;
  auto failing = [&](bool) -> Task<Result<ordered_json>> {
    ++fetched;
    co_return fail("personal_sign_in_required");
  };
  EXPECT_EQ(run_current_thread(list_providers_command(registry(), true, true, failing)).value(), plain);
  EXPECT_EQ(run_current_thread(list_providers_command(registry(), false, false, failing)).value(), plain);
  EXPECT_EQ(fetched, 1);

  const ordered_json catalog = ordered_json::parse(R"({"wire":"responses","models":[{"id":"a"},{"id":"b"}]})");
  auto fetching = [&](bool picker) -> Task<Result<ordered_json>> {
    EXPECT_TRUE(picker);
    co_return catalog;
  };
  ordered_json with = run_current_thread(list_providers_command(registry(), true, true, fetching)).value();
  EXPECT_EQ(with[1]["models"], ordered_json::array({"auto", "a", "b"}));
  EXPECT_EQ(with[1]["managed_catalog"], catalog);
  EXPECT_FALSE(with[2].contains("managed_catalog"));
}

TEST_F(ProviderCommands, DefaultTarget) {
  EXPECT_EQ(run_current_thread(get_default_target_command(registry())).value(), nullptr);
  set_local_chat(false);
  EXPECT_EQ(run_current_thread(set_default_target_command(registry(), "local:gemma-4-e4b")).error().what(), kLocalModelNeedsOnDevice);
  // With On-device AI off, a local model is refused for that reason first, whatever else its name holds.
  EXPECT_EQ(run_current_thread(set_default_target_command(registry(), "local:gemma\n")).error().what(), kLocalModelNeedsOnDevice);
  for (const char* target : {"local", "strategy:auto"}) {
    ASSERT_TRUE(run_current_thread(set_default_target_command(registry(), target)));
    EXPECT_EQ(run_current_thread(get_default_target_command(registry())).value(), target);
  }
  set_local_chat(true);
  ASSERT_TRUE(run_current_thread(set_default_target_command(registry(), "local:gemma-4-e4b")));
  EXPECT_EQ(stored().default_target, "local:gemma-4-e4b");
  ASSERT_TRUE(run_current_thread(set_default_target_command(registry(), std::nullopt)));
  EXPECT_EQ(run_current_thread(get_default_target_command(registry())).value(), nullptr);
}

TEST_F(ProviderCommands, TestsAProviderEndpoint) {
  FakeHttpServer server;
  struct Case {
    FakeReply reply;
    std::string expected;  // the answer as JSON text, or the error
  } cases[] = {
      {FakeReply{.body = R"({"data":[{"id":"m1"},{"id":"m2"}]})"}, R"(["m1","m2"])"},
      {FakeReply{.body = R"({"data":[]})"}, "[]"},
      {FakeReply{.body = R"({"object":"list"})"}, "response does not contain a model data array"},
      {FakeReply{.body = R"({"data":[{"name":"x"}]})"}, "response contains a model without a string id"},
      {FakeReply{.status = 401}, "endpoint returned HTTP 401 Unauthorized"},
      {FakeReply{.status = 302}, "endpoint returned HTTP 302 Found"},
      {FakeReply{.status = 599}, "endpoint returned HTTP 599 <unknown status code>"},
      // The status is judged before the body is read: a body that breaks off fails no error status.
      {FakeReply{.status = 500, .chunks = {R"({"error":)"}, .cut_after_chunks = true},
       "endpoint returned HTTP 500 Internal Server Error"},
  };
  for (auto& c : cases) {
    server.on("GET", "/v1/models", c.reply);
    auto answer = run_current_thread(test_provider_command(server.url("/v1/"), ""));
    EXPECT_EQ(answer ? answer->dump() : answer.error().what(), c.expected);
  }
  EXPECT_EQ(server.requests().back().path, "/v1/models");
  EXPECT_FALSE(server.requests().back().header("authorization"));
  server.on("GET", "/v1/models", FakeReply{.body = "{not json"});
  ASSERT_TRUE(run_current_thread(test_provider_command(server.url("/v1"), " key")).error().what().starts_with("parse failed: "));
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer  key") << "the key goes out untrimmed";
  // The reply came, but its body broke off before its end: the reply could not be read.
  server.on("GET", "/v1/models", FakeReply{.chunks = {R"({"data":[)"}, .cut_after_chunks = true});
  const auto cut = run_current_thread(test_provider_command(server.url("/v1"), std::nullopt));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().what().starts_with("parse failed: ")) << cut.error().what();
  EXPECT_TRUE(run_current_thread(test_provider_command("http://127.0.0.1:1", std::nullopt))
                  .error()
                  .what()
                  .starts_with("request failed: "));
  EXPECT_EQ(run_current_thread(test_provider_command("http://192.168.0.2", std::nullopt)).error().what(),
            "URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address");
}

TEST_F(ProviderCommands, UpsertAndKeyReplacement) {
  json input = {{"id", "mine"}, {"kind", "open_ai_compatible"}, {"display_name", "Mine"},
                {"base_url", "https://api.example.com/"}, {"api_key", "sk"}, {"models", {"m"}}};
  ASSERT_TRUE(run_current_thread(upsert_provider_command(registry(), read_provider_input(input).value())));
  EXPECT_EQ(stored().providers.back().base_url, "https://api.example.com");

  EXPECT_EQ(run_current_thread(set_provider_api_key_command(registry(), "mine", "   ")).error().what(), kReplacementKeyRequired);
  EXPECT_EQ(run_current_thread(set_provider_api_key_command(registry(), "tavrin", "k")).error().what(), kProviderGone);
  ASSERT_TRUE(run_current_thread(set_provider_api_key_command(registry(), "mine", " new ")));
  EXPECT_EQ(stored().providers.back().api_key, "new");
}

TEST_F(ProviderCommands, AnUnopenedRegistryListsTheBuiltInsAloneAndNoTarget) {
  store({user("mine", "https://a.example", "k")}, "mine:m");
  const std::string saved = *provider_store_.stored();
  provider_store_.refuse_open(true);
  auto listed = run_current_thread(list_providers_command(registry(), false, false, nullptr));
  ASSERT_TRUE(listed) << listed.error().what();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["id"], "local");
  EXPECT_EQ((*listed)[1]["id"], "tavrin");
  auto target = run_current_thread(get_default_target_command(registry()));
  ASSERT_TRUE(target) << target.error().what();
  EXPECT_TRUE(target->is_null());
  EXPECT_EQ(registry().id_set().state, ProviderIdSet::State::unreadable);
  provider_store_.refuse_open(false);
  EXPECT_EQ(*provider_store_.stored(), saved) << "the user's providers and keys stay for a later load";
  EXPECT_EQ(run_current_thread(list_providers_command(registry(), false, false, nullptr)).value().size(), 3u);
  EXPECT_EQ(run_current_thread(get_default_target_command(registry())).value(), "mine:m");
}

// Every routed request reads the whole registry: what one provider may hold is bounded when written, and
// a key or target that would break a header line is refused.
TEST_F(ProviderCommands, ProviderFieldsAreBoundedAndKeysAndTargetsFreeOfControls) {
  const json good = {{"id", "mine"}, {"kind", "open_ai_compatible"}, {"display_name", "Mine"},
                     {"base_url", "https://api.example.com/"}, {"api_key", "sk"}, {"models", {"m"}}};
  auto with = [&](const char* key, json value) {
    json input = good;
    input[key] = std::move(value);
    return input;
  };
  const std::string key_controls = "API keys cannot contain control characters such as line breaks";
  const struct {
    json input;
    std::string error;
  } cases[] = {
      {with("id", std::string(129, 'i')), "The provider id is too long: at most 128 bytes"},
      {with("display_name", std::string(257, 'n')), "The provider name is too long: at most 256 bytes"},
      {with("base_url", "https://api.example.com/" + std::string(2048, 'p')),
       "The provider URL is too long: at most 2048 bytes"},
      {with("api_key", std::string(4097, 'k')), "API key is too long: at most 4096 bytes"},
      {with("api_key", "sk\r\nX-Injected: 1"), key_controls},
      {with("api_key", std::string("sk\0tail", 7)), key_controls},
      {with("api_key", "sk\n"), key_controls},
      {with("models", std::vector<std::string>(1001, "m")), "A provider can list at most 1000 models"},
      {with("models", {"m", std::string(257, 'm')}), "A model id is too long: at most 256 bytes"},
      {with("base_url", "file:///etc/passwd"), "URLs cannot contain credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto refused = run_current_thread(upsert_provider_command(registry(), read_provider_input(c.input).value()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), c.error);
  }
  ASSERT_TRUE(provider_store_.stored());
  EXPECT_EQ(stored().providers.size(), 2u) << "nothing refused was written";
  ASSERT_TRUE(run_current_thread(
      upsert_provider_command(registry(), read_provider_input(with("models", std::vector<std::string>(1000, "m"))).value())));

  for (const std::string& key : {std::string("new\rkey"), std::string("new\nkey"), std::string("a\0b", 3)}) {
    EXPECT_EQ(run_current_thread(set_provider_api_key_command(registry(), "mine", key)).error().what(), key_controls);
  }
  EXPECT_EQ(stored().providers.back().api_key, "sk");

  const std::string target_controls = "The default target cannot contain control characters such as line breaks";
  EXPECT_EQ(run_current_thread(set_default_target_command(registry(), "mine:m\r\n")).error().what(), target_controls);
  EXPECT_EQ(run_current_thread(set_default_target_command(registry(), std::string("mine:\0m", 7))).error().what(), target_controls);
  EXPECT_EQ(run_current_thread(set_default_target_command(registry(), "mine:" + std::string(600, 'm'))).error().what(),
            "The default target is too long: at most 512 bytes");
  EXPECT_EQ(stored().default_target, std::nullopt);
}

TEST_F(ProviderCommands, DeleteProvider) {
  store({user("gone", "https://a.example", "k"), user("kept", "https://b.example", "k")}, "gone:m");
  EmbeddingReset untouched{.current_provider_id = [] { return std::string("local"); },
                           .reset_to_default = []() -> Task<Status> { co_return fail("must not run"); }};
  EXPECT_EQ(run_current_thread(delete_provider_command(registry(), "tavrin", untouched)).error().what(), kBuiltinNotRemovable);
  const int writes = provider_store_.memory().writes;
  EXPECT_EQ(run_current_thread(delete_provider_command(registry(), "nobody", untouched)).value(), false);
  EXPECT_EQ(provider_store_.memory().writes, writes);

  EXPECT_EQ(run_current_thread(delete_provider_command(registry(), "gone", untouched)).value(), false);
  EXPECT_EQ(stored().providers.size(), 3u);
  EXPECT_FALSE(stored().default_target);

  for (const char* target : {"strategy:kept", "other:kept"}) {
    store({user("kept", "https://b.example", "k")}, target);
    int resets = 0;
    EmbeddingReset embedded{.current_provider_id = [] { return std::string("kept"); },
                            .reset_to_default = [&resets]() -> Task<Status> {
                              ++resets;
                              co_return Status{};
                            }};
    EXPECT_EQ(run_current_thread(delete_provider_command(registry(), "kept", embedded)).value(), true);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(stored().default_target, target);
  }

  store({user("kept", "https://b.example", "k")});
  EmbeddingReset failing{.current_provider_id = [] { return std::string("kept"); },
                         .reset_to_default = []() -> Task<Status> { co_return fail("embedding dim must be > 0"); }};
  EXPECT_EQ(run_current_thread(delete_provider_command(registry(), "kept", failing)).error().what(), "embedding dim must be > 0");
  EXPECT_EQ(stored().providers.size(), 3u);
}

}  // namespace
}  // namespace tavrin::models::providers
