// The channel settings as the messaging status reads them: channels.env's line rules, the Telegram token
// of channels.config, and the start-up record that feeds both to the status from a stored fixture.
#include "channels/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/startup.hpp"
#include "support/memory_secret_store.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;

TEST(ChannelSettings, ChannelsEnvLinesReadByTheirOwnRules) {
  struct Case {
    std::string text;
    ChannelEnv expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"  SLACK_BOT_TOKEN  =  xoxb one  ", {{"SLACK_BOT_TOKEN", "xoxb one"}}},
      {"K=a=b", {{"K", "a=b"}}},
      {"EMPTY=", {{"EMPTY", ""}}},
      {"Q=\"quoted\"", {{"Q", "\"quoted\""}}},
      {"export A=1", {{"export A", "1"}}},
      {"# C=1\nno equals sign\n\n", {}},
      {"=orphan", {{"", "orphan"}}},
      {"K=first\nK=second", {{"K", "second"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"\tLAST=no line end", {{"LAST", "no line end"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.text).dump());
    EXPECT_EQ(parse_channels_env(c.text), c.expected);
  }
}

TEST(ChannelSettings, TheTelegramTokenIsAStringUnderPlatformsTelegram) {
  struct Case {
    std::string yaml;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"platforms:\n  telegram:\n    token: 123:abc\n", "123:abc"},
      {"platforms:\n  telegram:\n    token: '42'\n", "42"},
      {"platforms:\n  telegram:\n    token: !vault abc\n", "abc"},
      {"platforms:\n  telegram:\n    token: 42\n", std::nullopt},
      {"platforms:\n  telegram:\n    token: true\n", std::nullopt},
      {"platforms:\n  telegram:\n    token: ~\n", std::nullopt},
      {"platforms:\n  telegram:\n    token: [a]\n", std::nullopt},
      {"platforms:\n  telegram: token\n", std::nullopt},
      {"platforms: [telegram]\n", std::nullopt},
      {"- platforms\n", std::nullopt},
      {"platforms:\n  slack:\n    token: s\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto token = telegram_token_from_config(c.yaml);
    ASSERT_TRUE(token) << token.error().what();
    EXPECT_EQ(*token, c.token);
  }
  auto broken = telegram_token_from_config("platforms: [unclosed");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().what().starts_with("Failed to parse stored channel config: ")) << broken.error().what();
}

TEST(ChannelSettings, TheStoreIsReadAsItIsOrItsFailurePassedOn) {
  test::MemorySecretStore store;
  auto env = run_current_thread(read_channels_env(store));
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->empty()) << "no entry reads as an empty map";
  auto token = run_current_thread(read_telegram_token(store));
  ASSERT_TRUE(token);
  EXPECT_FALSE(*token);

  store.values["channels.env"] = "DISCORD_BOT_TOKEN=d\n";
  store.values["channels.config"] = "platforms:\n  telegram:\n    token: t\n";
  EXPECT_EQ(*run_current_thread(read_channels_env(store)), (ChannelEnv{{"DISCORD_BOT_TOKEN", "d"}}));
  EXPECT_EQ(*run_current_thread(read_telegram_token(store)), std::optional<std::string>("t"));

  store.broken_reads = true;
  EXPECT_EQ(run_current_thread(read_channels_env(store)).error().what(), "Could not read a stored credential");
  EXPECT_EQ(run_current_thread(read_telegram_token(store)).error().what(), "Could not read a stored credential");
}

// The record the start-up hands over: the status reads the stored settings through it, and each
// platform without its check reads "configured_unverified" once its token counts.
TEST(ChannelSettings, TheStatusReadsTheStoredSettingsThroughTheStartupRecord) {
  auto channel_status = std::make_shared<status::MessagingChannelStatus>();
  auto store = std::make_shared<test::MemorySecretStore>();
  store->values["channels.env"] =
      "SLACK_BOT_TOKEN=xoxb\nSLACK_APP_TOKEN=xapp\nSLACK_ALLOWED_USERS=U1\nDISCORD_BOT_TOKEN=d\n"
      "WHATSAPP_ALLOWED_NUMBERS=+4912345\n";
  store->values["channels.config"] = "platforms:\n  telegram:\n    token: 1:t\n";
  const auto missing = register_channels_startup(
      *channel_status,
      {.channel_env = [store] { return read_channels_env(*store); },
       .telegram_token = [store] { return read_telegram_token(*store); },
       .telegram_check = {},
       .discord_check = {},
       .slack_check = {}});
  EXPECT_EQ(missing, (std::vector<std::string>{std::string(kTelegramCheckSeam), std::string(kDiscordCheckSeam),
                                               std::string(kSlackCheckSeam)}));
  auto answer = run_current_thread(status::messaging_channel_status(channel_status));
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ((*answer)["slack"]["status"], "configured_unverified");
  EXPECT_EQ((*answer)["telegram"]["status"], "configured_unverified");
  EXPECT_EQ((*answer)["discord"]["status"], "disconnected") << "a Discord token without an allow-list does not count";
  EXPECT_EQ((*answer)["whatsapp"]["detail_code"], "whatsapp_unpaired");
}

}  // namespace
}  // namespace tavrin::channels
