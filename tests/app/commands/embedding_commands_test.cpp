// The embedding settings and On-device AI switch commands as the interface reaches them.
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/dispatch.hpp"
#include "memory/infra/embedding_config.hpp"
#include "models/routing/local_chat.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/harness.hpp"

namespace tavrin::app::commands {
namespace embedding_commands_test {

namespace fw = platform::framework;
using nlohmann::json;
using Answer = std::pair<bool, nlohmann::ordered_json>;

class EmbeddingCommands : public testing::Test {
 protected:
  void SetUp() override {
    (void)platform::set_account_context("embedding-commands");
    runtime_.start(2);
    fw::AppBuilder builder(fw::testing::main_window_config());
    builder.bridge(false).executor(runtime_.executor()).invoke_handler(dispatch_desktop_command);
    auto app = std::move(builder).build();
    ASSERT_TRUE(app) << app.error().what();
    app_.emplace(std::move(*app));
  }
  void TearDown() override { app_.reset(); }

  Answer call(const std::string& command, const json& args = json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    app_->handle().invoke(command, args, [promise](bool ok, const nlohmann::ordered_json& value) {
      promise->set_value({ok, value});
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << command;
    return future.get();
  }

  fw::testing::TempDir home_;
  fw::testing::ScopedEnv data_home_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  Runtime runtime_;
  std::optional<fw::testing::RunningApp> app_;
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
