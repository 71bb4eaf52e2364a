// The running program's Discord channel against a loopback stand-in of Discord's REST API and Gateway: the
// settings write starts the adapter, which identifies with its intents, sends heartbeats (acknowledged or
// not), resumes after the Gateway asks it to reconnect; a message from the
// Gateway becomes an admitted conversation turn, and the notice of a refused one, sent through the transport,
// is acknowledged by the Gateway's echo of its nonce although the send's own reply carried no message id.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "fakes/fake_discord.hpp"
#include "support/eventually.hpp"

namespace tavrin::e2e {
namespace {

using nlohmann::json;

// The stand-in exists before the program starts, so that the program's environment can name it.
// `IdentifyCloseCode`, when not 0, is the close code the stand-in answers every identify with.
template <std::uint16_t IdentifyCloseCode = 0>
struct DiscordStandIn {
  test::FakeDiscord discord_{{.heartbeat_interval_ms = 200,
                              .identify_close_code = IdentifyCloseCode == 0
                                                         ? std::nullopt
                                                         : std::optional<std::uint16_t>(IdentifyCloseCode)}};

  std::map<std::string, std::string> discord_environment() const {
    auto env = discord_.environment();
    // Heartbeats every 200 ms and short pauses between sessions, so that the drive sees them promptly.
    env["TAVRIN_TIMINGS"] = R"({"discord_heartbeat_floor_ms":50,"discord_reconnect_pause_ms":50})";
    return env;
  }
};

class DiscordChannelDesktop : protected DiscordStandIn<>, public SignedInDesktopTest {
 protected:
  DiscordChannelDesktop() : SignedInDesktopTest("discord-e2e", discord_environment()) {}

  json call(const std::string& command, const json& args = json::object()) { return bridge({command, args.dump()}); }

  // The frames of opcode `op` received on connections opened after the first `after`.
  std::vector<nlohmann::json> frames_after(int op, int after) const {
    std::vector<nlohmann::json> out;
    for (auto& frame : discord_.gateway_frames(op)) {
      if (frame.connection > after) out.push_back(frame.frame);
    }
    return out;
  }
};

TEST_F(DiscordChannelDesktop, TheGatewaySessionAdmitsMessagesAndTheEchoAcknowledgesASend) {
  EXPECT_EQ(call("verify_discord", {{"botToken", "discord-token"}})["result"],
            json({{"bot_name", "tavrin_discord_bot"}, {"bot_username", "tavrin_discord_bot"}}));
  EXPECT_EQ(call("verify_discord", {{"botToken", "stale"}}).value("error", ""),
            "Discord rejected the bot token: 401: Unauthorized");
  const json written = call("write_discord_config", {{"botToken", " discord-token "}, {"allowedUserId", "u1"}});
  ASSERT_TRUE(written.value("ok", false)) << written;
  // The summary tells the stored settings, whether or not the adapter has reached the Gateway yet.
  const json discord_state = call("check_channel_integrations_status")["result"]["discord"];
  EXPECT_EQ(discord_state, json({{"status", "connected"}, {"detail", "Bot token configured"}, {"configured", true}}));

  ASSERT_TRUE(test::eventually([&] { return frames_after(1, 0).size() >= 2; })) << "identify, then heartbeats";
  const auto identify = frames_after(2, 0);
  ASSERT_EQ(identify.size(), 1u);
  EXPECT_EQ(identify[0]["d"]["intents"], 37376);
  EXPECT_EQ(identify[0]["d"]["token"], "discord-token");

  // Asked to reconnect, the adapter resumes its session on a new connection.
  const int before_reconnect = discord_.gateway_connections();
  discord_.send_reconnect();
  ASSERT_TRUE(test::eventually([&] { return !frames_after(6, before_reconnect).empty(); }));
  EXPECT_EQ(frames_after(6, before_reconnect)[0]["d"]["session_id"], "fake-session-1");

  discord_.push_message("c1", "u1", "hello from discord");
  json listed;
  ASSERT_TRUE(test::eventually([&] {
    listed = call("channel_list_conversations").value("result", json::array());
    return listed.size() == 1 && listed[0].value("connected", false);
  })) << listed;
  const std::string conversation = listed[0]["id"];
  const json view = call("channel_load_conversation", {{"conversationId", conversation}});
  ASSERT_TRUE(view.value("ok", false)) << view;
  ASSERT_FALSE(view["result"]["turns"].empty()) << view;
  EXPECT_EQ(view["result"]["turns"][0]["text"], "hello from discord");

  // A message whose attachment list is unreadable is refused at admission; the notice that says so is sent
  // with a nonce, and as the send's reply lacks an id, only the Gateway's echo of the nonce acknowledges it.
  discord_.answer_sends_without_id(true);
  discord_.push_message("c1", "u1", "", {{"attachments", {{"id", "a1"}}}});
  json notice;
  ASSERT_TRUE(test::eventually([&] {
    const json loaded = call("channel_load_conversation", {{"conversationId", conversation}}).value("result", json());
    for (const auto& d : loaded.value("deliveries", json::array())) {
      if (d.value("kind", "") == "reply" && d.value("payload", "").find("couldn't accept") != std::string::npos) notice = d;
    }
    return notice.value("status", "") == "acknowledged";
  })) << notice;
  std::vector<json> sent;
  for (const json& message : discord_.sent_messages()) {
    if (message["nonce"] == notice["wireId"]) sent.push_back(message);
  }
  ASSERT_EQ(sent.size(), 1u) << json(discord_.sent_messages()).dump();
  EXPECT_EQ(sent[0]["content"],
            "🤖 I couldn't accept this request. Discord supplied invalid attachment metadata. Send the file again.");
  EXPECT_EQ(sent[0]["enforce_nonce"], true);
  EXPECT_EQ(notice["evidence"], "provider_accepted");
  EXPECT_TRUE(notice["providerId"].is_string()) << "the echoed message's id";

  // Heartbeats that go unacknowledged do not end the session: more of them follow on the same connection.
  const int connection = discord_.gateway_connections();
  auto heartbeats_on_connection = [&] {
    int count = 0;
    for (const auto& frame : discord_.gateway_frames(1)) count += frame.connection == connection ? 1 : 0;
    return count;
  };
  discord_.withhold_acks(true);
  const int before_silence = heartbeats_on_connection();
  ASSERT_TRUE(test::eventually([&] { return heartbeats_on_connection() >= before_silence + 3; }));
  discord_.withhold_acks(false);
  EXPECT_EQ(discord_.gateway_connections(), connection);
  EXPECT_TRUE(frames_after(6, connection).empty()) << "no new session";
  EXPECT_EQ(frames_after(2, 0).size(), 1u) << "every later session resumed";
  EXPECT_EQ(read_file(err_).value_or("").find("stopped acknowledging"), std::string::npos);
  // Said once, at the READY of the first session: neither the socket's opening nor the acknowledged
  // heartbeats nor the resumed session say it again.
  const std::string err = read_file(err_).value_or("");
  std::size_t said = 0;
  for (std::size_t at = err.find("channels::discord: connected\n"); at != std::string::npos;
       at = err.find("channels::discord: connected\n", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << err;
}

// A Gateway that closes every session at its identify (Discord's 4014 for a bot without the message-content
// intent) never sends READY, so the adapter never says it is connected, however often it opens a socket.
class RefusedDiscordDesktop : protected DiscordStandIn<4014>, public SignedInDesktopTest {
 protected:
  RefusedDiscordDesktop() : SignedInDesktopTest("discord-refused-e2e", discord_environment()) {}
};

TEST_F(RefusedDiscordDesktop, ASessionClosedBeforeReadyIsNeverSaidToBeConnected) {
  const json written =
      bridge({"write_discord_config", json({{"botToken", "discord-token"}, {"allowedUserId", "u1"}}).dump()});
  ASSERT_TRUE(written.value("ok", false)) << written;
  ASSERT_TRUE(test::eventually([&] { return discord_.gateway_frames(2).size() >= 3; })) << "identify, closed, again";
  EXPECT_EQ(read_file(err_).value_or("").find("channels::discord: connected"), std::string::npos)
      << read_file(err_).value_or("");
}

}  // namespace
}  // namespace tavrin::e2e
