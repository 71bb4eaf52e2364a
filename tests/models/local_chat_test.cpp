#include "models/routing/local_chat.hpp"

#include <nlohmann/json.hpp>

#include "models/policy_test_support.hpp"
#include "models/routing/model_list.hpp"

namespace tavrin::models::routing::policy_test {
namespace {

using nlohmann::json;

class LocalChatPreference : public PolicyProfile {};

TEST_F(LocalChatPreference, ReadsSavesAndTreatsDamageAsOff) {
  EXPECT_FALSE(local_chat_enabled());
  ASSERT_TRUE(save_local_chat_config(true));
  EXPECT_EQ(read_profile_file("local-chat.json"), "{\n  \"enabled\": true\n}");
  EXPECT_TRUE(local_chat_enabled());

  write_profile_file("local-chat.json", "{}");
  auto damaged = read_local_chat_config();
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().what().starts_with("parse " + (profile_ / "local-chat.json").string() + ": "));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(local_chat_enabled());
  EXPECT_FALSE(local_chat_enabled());
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged.find("[routing] local chat preference unavailable: parse "), 0u) << logged;
  EXPECT_EQ(logged.find("[routing]", 1), std::string::npos) << "logged twice: " << logged;
}

TEST_F(LocalChatPreference, AFolderInItsPlaceNamesThePathOnceWithTheSystemsReason) {
  const auto path = profile_ / "local-chat.json";
  std::filesystem::create_directories(path);
  auto refused = read_local_chat_config();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "read " + path.string() + ": Is a directory");
  std::filesystem::remove(path);
}

TEST_F(LocalChatPreference, CurrentModelPrefersTheRecordedOne) {
  EXPECT_EQ(current_chat_model().id, "gemma-4-e4b");
  write_profile_file("model.txt", " gemma-4-26b-a4b\n");
  EXPECT_EQ(current_chat_model().id, "gemma-4-26b-a4b");
  write_profile_file("model.txt", "unknown");
  EXPECT_EQ(current_chat_model().id, "gemma-4-e4b");
  set_current_chat_model(*builtin_chat_model("gemma-4-26b-a4b"));
  EXPECT_EQ(current_chat_model().id, "gemma-4-26b-a4b");
}

TEST_F(LocalChatPreference, ModelListAndEndpoints) {
  LocalBackendEndpoints endpoints;
  {
    const test::ScopedEnv chat_port("TAVRIN_CHAT_PORT", std::string("41999"), test::OtherThreads::fail);
    record_local_server_port(LocalServerRole::embed, LocalServerPort{42000, true});
    endpoints = local_backend_endpoints();
    record_local_server_port(LocalServerRole::embed, std::nullopt);
  }
  EXPECT_EQ(endpoints.chat_base_url, "https://127.0.0.1:41999");
  EXPECT_EQ(endpoints.embed_base_url, "http://127.0.0.1:42000");
  EXPECT_EQ(endpoints.local_model_alias, "gemma");

  EXPECT_EQ(list_models_json().dump(),
            R"({"data":[{"id":"gemma","object":"model","owned_by":"local"},{"id":"auto","object":"model","owned_by":"router"},)"
            R"({"id":"auto-perf","object":"model","owned_by":"router"},{"id":"auto-eco","object":"model","owned_by":"router"}],"object":"list"})");
  EXPECT_EQ(get_model_json("gemma")["owned_by"], "local");
  EXPECT_EQ(get_model_json("org/some-model").dump(), R"({"id":"org/some-model","object":"model","owned_by":"router"})");
}

}  // namespace
}  // namespace tavrin::models::routing::policy_test
