// The settings view's channel commands on a stored fixture: the Slack and Discord refusals in their
// order, the trimmed values they store, the iMessage handles, and the offline setup summary.
#include <gtest/gtest.h>

#include <tuple>

#include <nlohmann/json.hpp>

#include "channels/discord.hpp"
#include "channels/imessage.hpp"
#include "channels/slack.hpp"
#include "channels/inbound/whatsapp_pairing.hpp"
#include "channels/status/integrations.hpp"
#include "support/memory_secret_store.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;

TEST(ChannelSettingsCommands, SlackAndDiscordRefuseTheFirstMissingValueAndStoreTrimmedValues) {
  auto store = std::make_shared<test::MemorySecretStore>();
  store->values["channels.env"] = "KEEP=1\n";
  auto settings = channel_settings_on(store);
  struct Case {
    const char* platform;
    std::vector<std::string> args;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"slack", {"  ", "xapp", ""}, "Bot token is required"},
      {"slack", {"xoxb", "\t", "U1"}, "App token is required"},
      {"slack", {"xoxb", "xapp", " "}, "Allowed user ID is required"},
      {"discord", {"", "U1"}, "Bot token is required"},
      {"discord", {"d", " \n "}, "Allowed user ID is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    Status written = std::string(c.platform) == "slack"
                         ? run_current_thread(write_slack_config(*settings, c.args[0], c.args[1], c.args[2]))
                         : run_current_thread(write_discord_config(*settings, c.args[0], c.args[1]));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().what(), c.refusal);
  }
  EXPECT_EQ(store->values.at("channels.env"), "KEEP=1\n");

  ASSERT_TRUE(run_current_thread(write_slack_config(*settings, " xoxb ", " xapp ", " U1 ")));
  ASSERT_TRUE(run_current_thread(write_discord_config(*settings, " d ", " U2 ")));
  EXPECT_EQ(store->values.at("channels.env"),
            "KEEP=1\nSLACK_ALLOWED_USERS=U1\nSLACK_APP_TOKEN=xapp\nSLACK_BOT_TOKEN=xoxb\n"
            "DISCORD_ALLOWED_USERS=U2\nDISCORD_BOT_TOKEN=d\n");
  // All of them blank is refused like one blank: the stored settings stay.
  EXPECT_EQ(run_current_thread(write_slack_config(*settings, " ", "", "\t")).error().what(), "Bot token is required");
  EXPECT_EQ(run_current_thread(write_discord_config(*settings, "", " ")).error().what(), "Bot token is required");
  EXPECT_EQ(store->values.at("channels.env"),
            "KEEP=1\nSLACK_ALLOWED_USERS=U1\nSLACK_APP_TOKEN=xapp\nSLACK_BOT_TOKEN=xoxb\n"
            "DISCORD_ALLOWED_USERS=U2\nDISCORD_BOT_TOKEN=d\n");
  // The verification commands check blanks before any request.
  EXPECT_EQ(run_current_thread(verify_slack(" ", "")).error().what(), "Bot token is required");
  EXPECT_EQ(run_current_thread(verify_slack("x", " ")).error().what(), "App token is required");
  EXPECT_EQ(run_current_thread(verify_discord("\t")).error().what(), "Bot token is required");
}

TEST(ChannelSettingsCommands, IMessageHandlesAreTrimmedJoinedAndReadBack) {
  auto store = std::make_shared<test::MemorySecretStore>();
  auto settings = channel_settings_on(store);
  ASSERT_TRUE(run_current_thread(write_imessage_config(*settings, {" a ", "", "  ", "b"})));
  EXPECT_EQ(store->values.at("channels.env"), "IMESSAGE_ALLOWED_HANDLES=a,b\n");
  EXPECT_EQ(run_current_thread(check_imessage_access(*settings)).dump(),
            R"({"canReadMessages":false,"reason":"iMessage is only available on macOS","allowedHandles":["a","b"]})");

  Status comma = run_current_thread(write_imessage_config(*settings, {"ok", "x,y"}));
  ASSERT_FALSE(comma);
  EXPECT_EQ(comma.error().what(), "A handle cannot contain a comma.");
  EXPECT_EQ(store->values.at("channels.env"), "IMESSAGE_ALLOWED_HANDLES=a,b\n");

  store->values["channels.env"] = "IMESSAGE_ALLOWED_HANDLES= a ,, b ,\n";
  EXPECT_EQ(run_current_thread(check_imessage_access(*settings))["allowedHandles"], json({"a", "b"}));
  ASSERT_TRUE(run_current_thread(write_imessage_config(*settings, {" "})));
  EXPECT_FALSE(store->values.contains("channels.env"));
  store->broken_reads = true;
  EXPECT_EQ(run_current_thread(check_imessage_access(*settings))["allowedHandles"], json::array());
}

TEST(ChannelSetupSummary, EachPlatformFromItsStoredSettings) {
  auto store = std::make_shared<test::MemorySecretStore>();
  auto settings = channel_settings_on(store);
  auto summary = [&](std::optional<bool> files = std::nullopt, inbound::WhatsAppPairingState pairing = {}) {
    auto answer = run_current_thread(
        status::check_channel_integrations_status(*settings, {.slack_files_read = files, .whatsapp_pairing = pairing}));
    EXPECT_TRUE(answer) << answer.error().what();
    return answer ? answer->dump() : std::string();
  };
  const std::string off = R"({"status":"disconnected","detail":null,"configured":false})";
  EXPECT_EQ(summary(), R"({"discord":)" + off + R"(,"slack":)" + off + R"(,"telegram":)" + off + R"(,"whatsapp":)" + off + "}");

  store->values["channels.env"] =
      "DISCORD_BOT_TOKEN=d\nDISCORD_ALLOWED_ROLES=r\nSLACK_BOT_TOKEN=b\nSLACK_APP_TOKEN=a\nSLACK_ALLOWED_USERS=\n"
      "WHATSAPP_ALLOWED_NUMBERS=+49\n";
  store->values["channels.config"] = "platforms:\n  telegram:\n    token: 1:t\n";
  auto answer = json::parse(summary(false));
  // The summary tells what is stored, whether or not an adapter runs (none does here).
  EXPECT_EQ(answer["discord"].dump(), R"({"configured":false,"detail":"Bot token configured","status":"connected"})")
      << "roles alone count as an allow-list, not as configured";
  EXPECT_EQ(answer["slack"]["status"], "connected");
  EXPECT_EQ(answer["slack"]["detail"], "Socket Mode configured");
  EXPECT_EQ(answer["slack"]["configured"], false) << "an empty allow-list";
  EXPECT_EQ(answer["slack"]["files_read"], false);
  EXPECT_EQ(answer["telegram"]["detail"], "Configured");
  EXPECT_EQ(answer["telegram"]["configured"], false) << "no home chat";
  EXPECT_EQ(answer["whatsapp"]["detail"], "Waiting for pairing");
  // The pairing's last error is the detail until the pairing is done, whatever the allowed numbers say.
  for (const auto& [paired, error, detail] :
       {std::tuple{false, "WhatsApp could not connect.", "WhatsApp could not connect."}, std::tuple{true, "old", "Paired"}}) {
    inbound::WhatsAppPairingState state;
    state.paired = paired;
    state.error = error;
    EXPECT_EQ(json::parse(summary(false, state))["whatsapp"]["detail"], detail) << "paired " << paired;
  }

  // WhatsApp counts as configured when it is on and a linked session exists, connected or not.
  store->values["channels.env"] = "WHATSAPP_ENABLED=true\n";
  for (const auto& [paired, session, configured] : {std::tuple{false, true, true}, std::tuple{true, false, false}}) {
    inbound::WhatsAppPairingState state;
    state.paired = paired;
    state.session_present = session;
    EXPECT_EQ(json::parse(summary(std::nullopt, state))["whatsapp"]["configured"], configured) << "paired " << paired;
  }

  store->values["channels.config"] = "platforms: [unclosed";
  EXPECT_EQ(json::parse(summary())["telegram"].dump(), json::parse(off).dump()) << "an unreadable document is not connected";
  store->broken_reads = true;
  auto failed = run_current_thread(status::check_channel_integrations_status(*settings));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "Could not read a stored credential");
}

TEST(ChannelSetupSummary, HeartbeatAgesAreWrittenInTheirLargestWholeUnit) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {-4, "0s"}, {59, "59s"}, {60, "1m"}, {3599, "59m"}, {86399, "23h"}, {90000, "1d"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(status::heartbeat_age_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace tavrin::channels
