#include "models/providers/registry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "support/scoped_env.hpp"
#include "models/routing/decision.hpp"
#include "platform/account_context.hpp"
#include "policy_test_support.hpp"
#include "provider_store_support.hpp"

namespace tavrin::models::providers {
namespace {

using test_support::MemoryProviderStore;

Provider user_provider(std::string id, std::optional<std::string> url, std::optional<std::string> key) {
  return Provider{.id = std::move(id),
                  .kind = ProviderKind::open_ai_compatible,
                  .display_name = "Mine",
                  .base_url = std::move(url),
                  .api_key = std::move(key),
                  .builtin = false,
                  .models = {"m"}};
}

class ProviderRegistryTest : public routing::policy_test::PolicyProfile {
 protected:
  ProviderStore& registry() const { return provider_store_.registry(); }
  ProvidersFile load() const { return run_current_thread(registry().load_providers()); }
  const MemoryProviderStore& store_ = provider_store_;
};

TEST_F(ProviderRegistryTest, FirstLoadWritesTheBuiltInsInTheStoredForm) {
  ProviderRegistry loaded = run_current_thread(registry().load_registry());
  EXPECT_EQ(loaded.file.providers, builtin_providers());
  EXPECT_EQ(loaded.file.providers[1], builtin_cloud_provider());
  EXPECT_EQ(loaded.file.providers[0].models, (std::vector<std::string>{"gemma-4-e4b", "gemma-4-26b-a4b"}));
  EXPECT_EQ(loaded.file.version, 1u);
  EXPECT_FALSE(loaded.file.default_target);
  EXPECT_EQ(loaded.id_set, ProviderIdSet{});
  const std::string cloud = maker_cloud_base_url().value();
  EXPECT_EQ(store_.stored(), R"({
  "providers": [
    {
      "id": "local",
      "kind": "local",
      "display_name": "On-device",
      "base_url": null,
      "api_key": null,
      "models": [
        "gemma-4-e4b",
        "gemma-4-26b-a4b"
      ],
      "builtin": true
    },
    {
      "id": "tavrin",
      "kind": "open_ai_compatible",
      "display_name": "Tavrin",
      "base_url": ")" + cloud + R"(",
      "api_key": null,
      "models": [
        "auto"
      ],
      "builtin": true
    }
  ],
  "default_target": null,
  "version": 1
})");
  const int writes = store_.memory().writes;
  (void)load();
  EXPECT_EQ(store_.memory().writes, writes) << "an unchanged registry is not written again";
}

TEST_F(ProviderRegistryTest, RepairsBuiltInsKeepsUserFieldsAndRecordsTheMissingIds) {
  store_.put("{}");
  ProviderRegistry empty = run_current_thread(registry().load_registry());
  EXPECT_EQ(empty.id_set, (ProviderIdSet{ProviderIdSet::State::ids, {"local", "tavrin"}}));
  EXPECT_EQ(read_providers_file(*store_.stored())->version, 1u);

  registry().forget_id("local");
  registry().forget_id("tavrin");
  store_.put(R"({"version": 1, "providers": [
      {"id": "tavrin", "kind": "local", "display_name": "Mine", "base_url": "https://x", "api_key": "k", "models": []},
      {"id": "local", "kind": "local", "display_name": "Here", "models": ["z"], "extra": 1},
      {"id": "local", "kind": "local", "display_name": "Second", "models": ["z"]}]})");
  ProviderRegistry repaired = run_current_thread(registry().load_registry());
  ASSERT_EQ(repaired.file.providers.size(), 3u);
  const Provider& cloud = repaired.file.providers[0];
  EXPECT_EQ(cloud.base_url, maker_cloud_base_url());
  EXPECT_EQ(cloud.models, std::vector<std::string>{"auto"});
  EXPECT_EQ(cloud.display_name, "Mine");
  EXPECT_EQ(cloud.api_key, "k");
  EXPECT_EQ(cloud.kind, ProviderKind::local);
  EXPECT_TRUE(cloud.builtin);
  EXPECT_EQ(repaired.file.providers[1].models, builtin_providers()[0].models);
  EXPECT_EQ(repaired.file.providers[2].models, std::vector<std::string>{"z"}) << "only the first entry is reset";
  EXPECT_FALSE(repaired.file.providers[2].builtin);
  EXPECT_EQ(repaired.id_set, ProviderIdSet{});
  EXPECT_EQ(store_.stored()->find("extra"), std::string::npos);
}

TEST_F(ProviderRegistryTest, UnreadableStorageKeepsTheEntryAndRefusesEdits) {
  const std::string damaged = R"({"providers": [{"id": "a", "kind": "ollama", "display_name": "A"}]})";
  store_.put(damaged);
  for (int i = 0; i < 2; ++i) {
    ProviderRegistry loaded = run_current_thread(registry().load_registry());
    EXPECT_EQ(loaded.file.providers, builtin_providers());
    EXPECT_EQ(loaded.file.version, 0u);
    EXPECT_EQ(loaded.id_set.state, ProviderIdSet::State::unreadable);
  }
  EXPECT_EQ(store_.stored(), damaged);
  EXPECT_EQ(run_current_thread(registry().read_for_edit()).error().what(), kRegistryDamaged);

  store_.memory().broken_reads = true;
  EXPECT_EQ(run_current_thread(registry().read_for_edit()).error().what(), kRegistryReadFailed);
  store_.memory().broken_reads = false;
  store_.refuse_open(true);
  EXPECT_EQ(run_current_thread(registry().read_for_edit()).error().what(),
            "could not open the app database: closed for the test");
  EXPECT_EQ(load().providers, builtin_providers());
  EXPECT_EQ(run_current_thread(registry().upsert(user_provider("a", "https://a", "k"))).error().what(),
            "could not open the app database: closed for the test");
}

TEST(ProviderStoreSignedOutTest, NoAccountIsNoStoredRegistryNotADamagedOne) {
  // Signed out the app database's source answers why there is none; nothing was saved, nothing is broken.
  database::app::AppDatabaseSource signed_out = database::app::app_database_source(Result<database::app::AppDatabase>(
      std::unexpected(Error("tavrin_home unavailable; can't open app db", std::string(platform::kNoAccountCode)))));
  ProviderStore store(provider_store_opener(signed_out));
  for (int i = 0; i < 2; ++i) {
    ProviderRegistry loaded = run_current_thread(store.load_registry());
    EXPECT_EQ(loaded.file.providers, builtin_providers());
    EXPECT_EQ(loaded.file.version, kProvidersFileVersion);
    EXPECT_EQ(loaded.id_set, ProviderIdSet{});
    EXPECT_TRUE(loaded.read_stored);
  }
  EXPECT_EQ(store.id_set(), ProviderIdSet{});
  EXPECT_EQ(store.writes(), 0u);
  // An edit still has nowhere to go and says so.
  EXPECT_FALSE(run_current_thread(store.upsert(user_provider("a", "https://a", "k"))));

  // A signed-in account whose database does not open is still unreadable, and stays so for the run.
  database::app::AppDatabaseSource broken = database::app::app_database_source(
      Result<database::app::AppDatabase>(std::unexpected(Error("database is locked"))));
  ProviderStore account(provider_store_opener(broken));
  EXPECT_EQ(run_current_thread(account.load_registry()).id_set.state, ProviderIdSet::State::unreadable);
  EXPECT_EQ(account.id_set().state, ProviderIdSet::State::unreadable);
}

TEST_F(ProviderRegistryTest, VersionZeroMigratesTheDefaultTarget) {
  struct Case {
    const char* target;  // JSON
    bool own_auto_strategy;
    std::optional<std::string> expected;
  } cases[] = {
      {"null", true, "strategy:auto"},
      {"\"  \"", true, "strategy:auto"},
      {"null", false, std::nullopt},
      {"\"mine:m\"", true, "mine:m"},
  };
  for (const Case& c : cases) {
    if (c.own_auto_strategy) {
      routing::ComplexityStrategy mine = routing::auto_preset_strategy();
      mine.fast = routing::TargetRef{"mine", "m"};
      ASSERT_TRUE(routing::upsert_strategy_entry(mine));
    } else {
      ASSERT_TRUE(routing::save_strategies(routing::builtin_strategies()));
    }
    store_.put(std::string(R"({"version": 0, "default_target": )") + c.target + "}");
    ProvidersFile file = load();
    EXPECT_EQ(file.default_target, c.expected) << c.target;
    EXPECT_EQ(file.version, 1u);
  }
  store_.put(R"({"version": 1, "default_target": "  "})");
  EXPECT_EQ(load().default_target, "  ") << "version 1 is left alone";
}

TEST_F(ProviderRegistryTest, UpsertRules) {
  ASSERT_TRUE(run_current_thread(registry().upsert(user_provider("mine", " HTTPS://Api.Example.com:443/v1/ ", "sk"))));
  ProvidersFile file = load();
  ASSERT_EQ(file.providers.size(), 3u);
  EXPECT_EQ(file.providers[2].base_url, "https://api.example.com/v1");

  struct Case {
    const char* name;
    Provider provider;
    std::optional<std::string> error;
  } cases[] = {
      {"blank id", user_provider("  ", "https://a", "k"), std::string(kProviderIdRequired)},
      {"query", user_provider("q", "https://a/?x", "k"), "Provider URLs cannot contain a query or fragment"},
      {"no url", user_provider("q", std::nullopt, "k"), "Enter a valid URL"},
      {"new endpoint without key", user_provider("mine", "https://other.example", std::nullopt),
       std::string(kEndpointNeedsKey)},
      {"same endpoint without key", user_provider("mine", "https://api.example.com/v1/", std::nullopt), std::nullopt},
      {"new endpoint with key", user_provider("mine", "https://other.example", "sk2"), std::nullopt},
  };
  for (auto& c : cases) {
    std::vector<Provider> providers = file.providers;
    Status status = apply_provider_upsert(providers, c.provider);
    if (c.error) {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().what(), *c.error) << c.name;
      EXPECT_EQ(providers, file.providers) << c.name;
    } else {
      ASSERT_TRUE(status) << c.name << ": " << status.error().what();
      EXPECT_EQ(providers.size(), file.providers.size()) << c.name;
      EXPECT_EQ(providers[2].api_key, c.provider.api_key ? c.provider.api_key : "sk") << c.name;
    }
  }

  std::vector<Provider> providers = file.providers;
  Provider cloud = user_provider("tavrin", "https://elsewhere.example", std::nullopt);
  cloud.kind = ProviderKind::open_ai_codex;
  ASSERT_TRUE(apply_provider_upsert(providers, cloud));
  EXPECT_EQ(providers[1].kind, ProviderKind::open_ai_compatible);
  EXPECT_TRUE(providers[1].builtin);
  EXPECT_EQ(providers[1].base_url, maker_cloud_base_url());

  Provider codex{.id = "openai-codex", .kind = ProviderKind::open_ai_codex, .display_name = "ChatGPT (Codex)",
                 .base_url = "https://ignored.example", .api_key = std::nullopt, .builtin = true, .models = {}};
  ASSERT_TRUE(apply_provider_upsert(providers, codex));
  EXPECT_EQ(providers.back().base_url, routing::codex_base_url());
  EXPECT_FALSE(providers.back().builtin);

  ProviderInput blank_key{.id = "mine", .kind = ProviderKind::open_ai_compatible, .display_name = "Mine",
                          .base_url = "https://api.example.com/v1", .api_key = "   ", .models = {}};
  ASSERT_TRUE(run_current_thread(registry().upsert(provider_from_input(blank_key))));
  EXPECT_EQ(load().providers[2].api_key, "sk");
}

TEST_F(ProviderRegistryTest, KeyReplacement) {
  ProvidersFile file = load();
  file.providers.push_back(user_provider("mine", "https://a.example", "old"));
  file.providers.push_back(user_provider("bad", "http://10.0.0.1", "old"));
  Provider codex = user_provider("codex", std::nullopt, std::nullopt);
  codex.kind = ProviderKind::open_ai_codex;
  file.providers.push_back(codex);
  EXPECT_EQ(set_provider_key(file, "mine", "  ").error().what(), kReplacementKeyRequired);
  for (const char* id : {"local", "tavrin", "codex", "nobody"})
    EXPECT_EQ(set_provider_key(file, id, "k").error().what(), kProviderGone) << id;
  // The provider and its address are checked before what the key holds.
  EXPECT_EQ(set_provider_key(file, "tavrin", "k\nx").error().what(), kProviderGone);
  EXPECT_EQ(set_provider_key(file, "bad", "k\nx").error().what(),
            "URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address");
  EXPECT_EQ(set_provider_key(file, "mine", "k\nx").error().what(),
            "API keys cannot contain control characters such as line breaks");
  EXPECT_EQ(file.providers[2].api_key, "old");
  ASSERT_TRUE(set_provider_key(file, "mine", "  new \t"));
  EXPECT_EQ(file.providers[2].api_key, "new");
}

// The build leaves the address empty; only the environment names a cloud.
TEST(MakerApiBaseTest, TheCloudAddressComesFromTheEnvironmentOrTheCloudIsNotConfigured) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> base;  // none: not configured
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://127.0.0.1:8443//", "https://127.0.0.1:8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    const test::ScopedEnv configured("TAVRIN_API_BASE_URL", c.variable);
    const Result<std::string> base = maker_api_base();
    const std::optional<std::string> proxy = c.base ? std::optional<std::string>(*c.base + "/v1/openrouter") : std::nullopt;
    if (c.base) {
      EXPECT_EQ(base.value_or(""), *c.base);
    } else {
      ASSERT_FALSE(base);
      EXPECT_EQ(base.error().what(), "The Tavrin cloud is not configured; set TAVRIN_API_BASE_URL");
    }
    EXPECT_EQ(maker_cloud_base_url(), proxy);
    EXPECT_EQ(builtin_providers()[1].base_url, proxy);
  }
}

TEST(ProviderIdSetTest, MergeAndForget) {
  MemoryProviderStore store;
  ProviderStore& registry = store.registry();
  using State = ProviderIdSet::State;
  EXPECT_EQ(registry.merge_id_set({State::ids, {"tavrin"}}), (ProviderIdSet{State::ids, {"tavrin"}}));
  EXPECT_EQ(registry.merge_id_set({State::ids, {"local", "tavrin"}}), (ProviderIdSet{State::ids, {"tavrin", "local"}}));
  EXPECT_EQ(registry.merge_id_set({State::unreadable, {}}).state, State::unreadable);
  EXPECT_EQ(registry.merge_id_set({State::ids, {"x"}}).state, State::unreadable);
  registry.forget_id("tavrin");
  EXPECT_EQ(registry.id_set(), (ProviderIdSet{State::ids, {"local"}}));
  registry.forget_id("local");
  EXPECT_EQ(registry.id_set(), ProviderIdSet{});
  EXPECT_EQ(MemoryProviderStore().registry().id_set(), ProviderIdSet{}) << "each registry keeps its own";
}

TEST(ProviderInputTest, RefusesUnknownMembersAndMissingModels) {
  auto input = read_provider_input(nlohmann::json::parse(
      R"({"id":"a","kind":"open_ai_compatible","display_name":"A","base_url":null,"api_key":"k","models":["m"]})"));
  ASSERT_TRUE(input) << input.error().what();
  EXPECT_EQ(input->api_key, "k");
  EXPECT_FALSE(read_provider_input(nlohmann::json::parse(R"({"id":"a","kind":"local","display_name":"A"})")));
  EXPECT_FALSE(read_provider_input(
      nlohmann::json::parse(R"({"id":"a","kind":"local","display_name":"A","models":[],"builtin":true})")));
}

}  // namespace
}  // namespace tavrin::models::providers
