// The embedding settings, provider saving and On-device AI switch commands as the interface reaches them.
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/command_app.hpp"
#include "core/crypto.hpp"
#include "database/engine/engine.hpp"
#include "memory/infra/embedding_config.hpp"
#include "models/routing/local_chat.hpp"
#include "support/bridge_client.hpp"

namespace tavrin::app::commands {
namespace embedding_commands_test {

using nlohmann::json;
using Answer = testing_support::CommandAnswer;

class EmbeddingCommands : public testing_support::CommandApp {
 protected:
  void SetUp() override {
    // The encrypting engine before the app database (the provider settings) opens.
    (void)random_bytes(1);
    auto engine_ready = database::engine::initialize_engine();
    ASSERT_TRUE(engine_ready) << engine_ready.error().what();
    // The bridge, for texts no parsed value can hold.
    start_app("embedding-commands", [](platform::framework::AppBuilder& builder) { builder.bridge(true); });
    auto kept = keep_app_database();
    ASSERT_TRUE(kept) << kept.error().what();
  }

  // Sends each argument text through the bridge as `arg` of `command` (texts a parsed value cannot hold):
  // an empty error means the call succeeds, else it fails with that text.
  void expect_answers(std::string_view command, std::string_view arg,
                      std::span<const std::pair<std::string, std::string>> cases) {
    auto client = test::BridgeClient::connect(*app_->handle().bridge_info());
    ASSERT_TRUE(client) << client.error().what();
    for (const auto& [value, error] : cases) {
      SCOPED_TRACE(value);
      const std::string text = R"({"id":"t","cmd":")" + std::string(command) + R"(","args":{")" + std::string(arg) +
                               R"(":)" + value + "}}";
      ASSERT_TRUE((*client)->send_text(text));
      auto answer = (*client)->receive_answer();
      ASSERT_TRUE(answer) << answer.error().what();
      if (error.empty()) {
        EXPECT_EQ(answer->value("ok", false), true) << answer->dump();
      } else {
        EXPECT_EQ(answer->value("error", ""), error) << answer->dump();
      }
    }
  }
};

TEST_F(EmbeddingCommands, SetStoresTheRecordAsGivenAndGetShowsIt) {
  EXPECT_EQ(call("get_embedding_config").second.dump(),
            R"({"provider_id":"local","model_id":"embeddinggemma","dim":768})");
  EXPECT_EQ(call("set_embedding_config", {{"config", {{"provider_id", " p "}, {"model_id", "m"}, {"dim", 3}}}}),
            Answer(true, nullptr));
  EXPECT_EQ(call("get_embedding_config").second.dump(), R"({"provider_id":" p ","model_id":"m","dim":3})");
  EXPECT_EQ(call("set_embedding_config", {{"config", json::array({"local", "nomic", 1024})}}), Answer(true, nullptr));
  EXPECT_EQ(call("get_embedding_config").second.dump(), R"({"provider_id":"local","model_id":"nomic","dim":1024})");

  const std::string prefix = "invalid args `config` for command `set_embedding_config`: ";
  const std::pair<json, std::string> refused[] = {
      {json::object(), "invalid args `config` for command `set_embedding_config`: command set_embedding_config "
                       "missing required key config"},
      {{{"config", {{"provider_id", "p"}, {"model_id", "m"}}}}, prefix + "missing field `dim`"},
      {{{"config", {{"provider_id", "p"}, {"model_id", "m"}, {"dim", -1}}}},
       prefix + "invalid value: integer `-1`, expected u64"},
      {{{"config", nullptr}}, prefix + "invalid type: null, expected struct EmbeddingConfig"},
      {{{"config", {{"provider_id", "  "}, {"model_id", " "}, {"dim", 0}}}}, "embedding provider_id is required"},
      {{{"config", {{"provider_id", "p"}, {"model_id", " "}, {"dim", 0}}}}, "embedding model_id is required"},
      {{{"config", {{"provider_id", "p"}, {"model_id", "m"}, {"dim", 0}}}}, "embedding dim must be > 0"},
  };
  for (const auto& [args, error] : refused) {
    EXPECT_EQ(call("set_embedding_config", args), Answer(false, error)) << args.dump();
  }
  EXPECT_EQ(call("get_embedding_config").second.dump(), R"({"provider_id":"local","model_id":"nomic","dim":1024})");

  // A file that cannot be read shows as the default.
  std::ofstream(*memory::embedding_config_path()) << "{not json";
  EXPECT_EQ(call("get_embedding_config").second.dump(),
            R"({"provider_id":"local","model_id":"embeddinggemma","dim":768})");
}

// A `config` whose text gives one of its fields twice is refused before anything is saved, though the
// parsed value keeps only the last; the first fault in the record's order is the one named, and a key that
// names no field may repeat.
TEST_F(EmbeddingCommands, AConfigGivingAFieldTwiceIsRefused) {
  const std::string prefix = "invalid args `config` for command `set_embedding_config`: ";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"provider_id":"p","model_id":"m","dim":5,"dim":6})", prefix + "duplicate field `dim`"},
      {R"({"provider_id":"p","provider_id":"q","model_id":"m","dim":5})", prefix + "duplicate field `provider_id`"},
      {R"({"provider_id":"p","model_id":7,"dim":5,"dim":6})", prefix + "duplicate field `dim`"},
      {R"({"provider_id":"p","model_id":"m","model_id":7})", prefix + "duplicate field `model_id`"},
      {R"({"provider_id":1,"model_id":"m","model_id":"n","dim":2})",
       prefix + "duplicate field `model_id`"},
      {R"({"provider_id":"p","model_id":"m","dim":5,"note":1,"note":2})", ""},
  };
  expect_answers("set_embedding_config", "config", cases);
  EXPECT_EQ(call("get_embedding_config").second.dump(), R"({"provider_id":"p","model_id":"m","dim":5})");
}

// A `provider` that does not fit its record is refused as an argument, a field its text gives twice
// included (the parsed value keeps only the last), where its key sorts; nothing is saved.
TEST_F(EmbeddingCommands, AProviderThatDoesNotFitItsRecordIsRefusedAsAnArgument) {
  const std::string prefix = "invalid args `provider` for command `upsert_provider`: ";
  const std::string rest = R"("kind":"open_ai_compatible","base_url":"https://api.example/v1","models":["m"])";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"a","id":"b","display_name":"A",)" + rest + "}", prefix + "duplicate field `id`"},
      {R"({"id":"a","display_name":"A",)" + rest + R"(,"models":[]})", prefix + "duplicate field `models`"},
      {R"({"id":"a","display_name":1,"id":"b",)" + rest + "}",
       prefix + "invalid type: integer `1`, expected a string"},
      {R"({"id":7,"display_name":"A",)" + rest + "}", prefix + "invalid type: integer `7`, expected a string"},
      {R"({"id":"a","display_name":"A","note":1,)" + rest + "}",
       prefix + "unknown field `note`, expected one of `id`, `kind`, `display_name`, `base_url`, `api_key`, `models`"},
      {R"({"id":"a","display_name":"A",)" + rest + "}", ""},
  };
  expect_answers("upsert_provider", "provider", cases);
  const Answer listed = call("list_providers");
  ASSERT_TRUE(listed.first) << listed.second.dump();
  ASSERT_EQ(listed.second.size(), 3u) << listed.second.dump();
  EXPECT_EQ(listed.second[2]["id"], "a");
}

// No memory runtime runs here: the reset still stores the default configuration.
TEST_F(EmbeddingCommands, DeletingTheConfiguredProviderRestoresTheDefault) {
  const json acme = {{"id", "acme"},         {"kind", "open_ai_compatible"},
                     {"display_name", "Acme"}, {"base_url", "https://api.example/v1"},
                     {"api_key", "sk-x"},      {"models", json::array({"m"})}};
  ASSERT_EQ(call("upsert_provider", {{"provider", acme}}).first, true);
  ASSERT_EQ(call("set_embedding_config", {{"config", {{"provider_id", "acme"}, {"model_id", "e"}, {"dim", 3}}}}),
            Answer(true, nullptr));
  const Answer deleted = call("delete_provider", {{"id", "acme"}});
  EXPECT_TRUE(deleted.first) << deleted.second.dump();
  EXPECT_EQ(call("get_embedding_config").second.dump(),
            R"({"provider_id":"local","model_id":"embeddinggemma","dim":768})");
}

TEST_F(EmbeddingCommands, TheOnDeviceSwitchIsReportedOrItsReadingFailure) {
  const auto path = models::routing::local_chat_config_path();
  ASSERT_TRUE(path);
  std::filesystem::remove(*path);
  EXPECT_EQ(call("get_local_chat_enabled"), Answer(true, false));
  ASSERT_TRUE(models::routing::save_local_chat_config(true));
  EXPECT_EQ(call("get_local_chat_enabled"), Answer(true, true));
  std::ofstream(*path) << "{";
  const Answer broken = call("get_local_chat_enabled");
  EXPECT_FALSE(broken.first);
  EXPECT_EQ(broken.second.get<std::string>().rfind("parse " + path->string() + ": ", 0), 0u) << broken.second.dump();
}

}  // namespace embedding_commands_test
}  // namespace tavrin::app::commands
