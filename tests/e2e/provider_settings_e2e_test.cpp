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

}  // namespace
}  // namespace tavrin::e2e
