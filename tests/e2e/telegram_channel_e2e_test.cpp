// The running program's bot messaging channel commands, asked with tavrin-bridge as the settings view
// would: the fresh profile's answers, the settings refusals, and Telegram against a loopback stand-in of
// the Bot API (the connected notice, the credential check, the stored home target, the adapter started
// by the settings write).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/desktop_program.hpp"
#include "fakes/fake_telegram.hpp"
#include "support/eventually.hpp"

namespace tavrin::e2e {
namespace {

using nlohmann::json;

// The stand-in exists before the program starts, so that the program's environment can name it.
struct BotApiStandIn {
  test::FakeTelegram telegram_;
};

class TelegramChannelDesktop : protected BotApiStandIn, public SignedInDesktopTest {
 protected:
  TelegramChannelDesktop() : SignedInDesktopTest("telegram-e2e", telegram_.environment()) {}

  json bridge(const std::string& command, const json& args = json::object()) {
    return bridge_answer(root_, {command, args.dump()});
  }
};

TEST_F(TelegramChannelDesktop, SettingsRefusalsNoticeAndTheAdapterOverTheBridge) {
  const json fresh = bridge("check_channel_integrations_status");
  ASSERT_TRUE(fresh.value("ok", false)) << fresh.dump();
  const std::string off = R"({"status":"disconnected","detail":null,"configured":false})";
  EXPECT_EQ(fresh["result"],
            json::parse(R"({"discord":)" + off + R"(,"slack":)" + off + R"(,"telegram":)" + off + R"(,"whatsapp":)" + off + "}"));
  EXPECT_EQ(bridge("read_telegram_config")["result"], nullptr);

  struct Refusal {
    std::string command;
    json args;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"write_slack_config", {{"botToken", " "}, {"appToken", "xapp"}, {"allowedUserId", ""}}, "Bot token is required"},
      {"write_slack_config", {{"botToken", "xoxb"}, {"appToken", " "}, {"allowedUserId", ""}}, "App token is required"},
      {"write_slack_config", {{"botToken", "xoxb"}, {"appToken", "xapp"}, {"allowedUserId", "\t"}}, "Allowed user ID is required"},
      {"write_discord_config", {{"botToken", ""}, {"allowedUserId", "U1"}}, "Bot token is required"},
      {"write_discord_config", {{"botToken", "d"}, {"allowedUserId", " "}}, "Allowed user ID is required"},
      {"verify_slack", {{"botToken", ""}, {"appToken", ""}}, "Bot token is required"},
      {"verify_discord", {{"botToken", " "}}, "Bot token is required"},
      {"write_imessage_config", {{"handles", {"a", "b,c"}}}, "A handle cannot contain a comma."},
      {"write_telegram_config", {{"botToken", "1:x"}, {"chatId", "4\n2"}}, "Settings values cannot contain line breaks."},
      {"verify_telegram", {{"botToken", "999:wrong"}, {"chatId", "42"}}, "Bot token rejected: Unauthorized"},
  };
  for (const Refusal& r : refusals) {
    const json answer = bridge(r.command, r.args);
    EXPECT_EQ(answer.value("error", ""), r.error) << r.command << " " << r.args.dump() << ": " << answer.dump();
  }
  EXPECT_FALSE(bridge("send_telegram_connected_notice", {{"botToken", "123:abc"}}).value("ok", true)) << "chatId is required";

  // The handles are kept although iMessage cannot be read here: the settings view shows what was saved.
  const json saved = bridge("write_imessage_config", {{"handles", {" a ", "", "b"}}});
  EXPECT_TRUE(saved.value("ok", false)) << saved.dump();
  EXPECT_EQ(bridge("check_imessage_access")["result"],
            json::parse(R"({"canReadMessages":false,"reason":"iMessage is only available on macOS","allowedHandles":["a","b"]})"));

  const json notice = bridge("send_telegram_connected_notice", {{"botToken", "123:abc"}, {"chatId", "42"}});
  EXPECT_TRUE(notice.value("ok", false)) << notice.dump();
  EXPECT_EQ(notice["result"], nullptr);
  const auto sent = telegram_.requests("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/bot123:abc/sendMessage");
  EXPECT_EQ(sent[0].body, R"({"chat_id":"42","text":"Tavrin connected. Your agent is ready — reply here any time."})");
  EXPECT_EQ(bridge("verify_telegram", {{"botToken", "123:abc"}, {"chatId", "42"}})["result"],
            json({{"bot_username", "tavrin_test_bot"}, {"bot_name", "Tavrin Test"}}));

  // Storing the bot starts its adapter at once: it asks the service who it is.
  EXPECT_TRUE(bridge("write_telegram_config", {{"botToken", "123:abc"}, {"chatId", "42"}}).value("ok", false));
  EXPECT_EQ(bridge("read_telegram_config")["result"], json({{"bot_token", "123:abc"}, {"chat_id", "42"}}));
  EXPECT_EQ(bridge("check_channel_integrations_status")["result"]["telegram"],
            json({{"status", "connected"}, {"detail", "Configured"}, {"configured", true}}));
  EXPECT_TRUE(test::eventually([&] { return !telegram_.requests("getMe").empty(); })) << "the adapter never started";
}

}  // namespace
}  // namespace tavrin::e2e
