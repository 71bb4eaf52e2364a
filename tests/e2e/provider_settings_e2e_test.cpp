// The model provider settings as the interface reaches them over tavrin-bridge: a provider upserted and
// listed beside the built-in ones, a default target on one of its models, and both read back from the
// account's app database after a restart.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/desktop_program.hpp"

namespace tavrin::e2e {
namespace {

using nlohmann::json;

class ProviderSettings : public SignedInDesktopTest {
 protected:
  ProviderSettings() : SignedInDesktopTest("provider-settings-e2e") {}

  // The listed row of provider `id`; null when the list has none.
  json listed(const std::string& id) {
    const json answer = bridge({"list_providers"});
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    for (const json& row : answer.value("result", json::array())) {
      if (row.value("id", "") == id) return row;
    }
    return nullptr;
  }
};

TEST_F(ProviderSettings, AnUpsertedProviderIsListedAndKeptWithTheDefaultTargetAcrossARestart) {
  EXPECT_TRUE(listed("acme").is_null());
  EXPECT_EQ(listed("local").value("builtin", false), true);

  ASSERT_EQ(bridge({"upsert_provider", acme_provider("http://127.0.0.1:9/v1").dump()}).value("ok", false), true);
  ASSERT_EQ(bridge({"set_default_target", R"({"target":"acme:up-model"})"}).value("ok", false), true);
  const json acme = listed("acme");
  ASSERT_TRUE(acme.is_object());
  EXPECT_EQ(acme["kind"], "open_ai_compatible");
  EXPECT_EQ(acme["base_url"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(acme["has_api_key"], true);
  EXPECT_EQ(acme["models"], json::array({"up-model"}));
  EXPECT_EQ(acme["builtin"], false);

  quit_desktop_program(root_, desktop_, std::chrono::seconds(120));
  auto restarted = start_desktop_program(root_, env_, err_);
  ASSERT_TRUE(restarted) << restarted.error().what();
  desktop_.emplace(std::move(*restarted));

  EXPECT_EQ(listed("acme"), acme);
  const json target = bridge({"get_default_target"});
  EXPECT_EQ(target.value("result", json()), "acme:up-model") << target.dump();
}

// The routing strategies as the settings page edits them: a strategy it creates is never a preset, whatever
// flag it sends, so it can be deleted again; a preset cannot be; a local model needs On-device AI first.
TEST_F(ProviderSettings, AStrategyTheInterfaceCreatesIsNoPresetAndCanBeDeletedAgain) {
  const auto strategy_row = [this](const std::string& id) {
    const json answer = bridge({"list_strategies"});
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    for (const json& row : answer.value("result", json::array())) {
      if (row.value("id", "") == id) return row;
    }
    return json();
  };
  const json target = {{"provider_id", "acme"}, {"model_id", "up-model"}};
  json mine = {{"id", "mine"}, {"display_name", "Mine"}, {"fast", target}, {"strong", target}, {"threshold", 4},
               {"preset", true}};
  ASSERT_EQ(bridge({"upsert_strategy", json{{"strategy", mine}}.dump()}).value("ok", false), true);
  EXPECT_EQ(strategy_row("mine").value("preset", true), false);
  EXPECT_EQ(strategy_row("auto").value("preset", false), true);

  mine["strong"] = {{"provider_id", "local"}, {"model_id", "small"}};
  const json local = bridge({"upsert_strategy", json{{"strategy", mine}}.dump()});
  EXPECT_EQ(local.value("error", ""), "turn on On-device AI before selecting a local model") << local.dump();
  const json preset = bridge({"delete_strategy", R"({"id":"auto"})"});
  EXPECT_EQ(preset.value("error", ""), "preset strategies can't be removed") << preset.dump();

  const json deleted = bridge({"delete_strategy", R"({"id":"mine"})"});
  EXPECT_EQ(deleted.value("ok", false), true) << deleted.dump();
  EXPECT_TRUE(strategy_row("mine").is_null());
}

}  // namespace
}  // namespace tavrin::e2e
