// Telegram outside the adapter against the Bot API fake: texts to a chat in 4096-byte pieces, the reply
// rules of the generic call, the connected notice, the credential check, and the live status probe.
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/status/integrations.hpp"
#include "channels/telegram.hpp"
#include "codex/unattended.hpp"
#include "core/service_request.hpp"
#include "support/memory_secret_store.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_telegram.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::FakeTelegram;

ChannelEndpoints endpoints_of(const FakeTelegram& telegram) {
  return {.telegram_api_base = telegram.api_base(), .http = HttpEnvironment{.extra_ca_file = telegram.ca_file()}};
}

class TelegramDelivery : public ::testing::Test {
 protected:
  FakeTelegram telegram;
  const ChannelEndpoints endpoints = endpoints_of(telegram);

  static FakeReply reply(int status, const json& body) { return {.status = status, .body = body.dump()}; }
};

TEST_F(TelegramDelivery, LongTextsGoOutInPiecesCutOnCharacterBoundaries) {
  EXPECT_EQ(telegram_message_pieces(std::string(4096, 'a')).size(), 1u);
  auto two = telegram_message_pieces(std::string(4097, 'a'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], "a");
  // "é" (2 bytes) across the mark: the first piece stops before it.
  auto split = telegram_message_pieces(std::string(4095, 'a') + "\xC3\xA9" + "z");
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].size(), 4095u);
  EXPECT_EQ(split[1], "\xC3\xA9z");
  EXPECT_EQ(telegram_message_pieces("  \n hi \n"), std::vector<std::string>{"hi"});

  ASSERT_TRUE(run_current_thread(send_telegram_message("123:abc", "42", " " + std::string(4097, 'a') + "\n", endpoints)));
  auto sent = telegram.sent_messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["chat_id"], "42");
  EXPECT_EQ(sent[1].dump(), R"({"chat_id":"42","text":"a"})");

  Status empty = run_current_thread(send_telegram_message("123:abc", "42", " \n\t", endpoints));
  EXPECT_EQ(empty.error().what(), "nothing to send");
  EXPECT_EQ(telegram.sent_messages().size(), 2u) << "no request for an empty text";
}

TEST_F(TelegramDelivery, TheServicesRefusalsBecomeTheirTexts) {
  struct Case {
    FakeReply answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {reply(401, {{"ok", false}, {"description", "Unauthorized"}}), "Telegram sendMessage failed: Unauthorized"},
      {reply(502, {{"error", "gateway"}}), "Telegram request failed (HTTP 502)"},
      {reply(200, {{"ok", false}}), "Telegram sendMessage failed: Unknown error"},
      {{.status = 200, .body = "not json"}, "The service returned an invalid response (HTTP 200)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeTelegram refusing;
    refusing.script("sendMessage", c.answer);
    Status sent = run_current_thread(send_telegram_message("123:abc", "42", "hi", endpoints_of(refusing)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().what(), c.error);
  }
  // A failure on the second piece comes back after the first was delivered.
  telegram.script("sendMessage", reply(200, {{"ok", true}, {"result", {{"message_id", 1}}}}));
  telegram.script("sendMessage", reply(400, {{"ok", false}, {"description", "Bad Request"}}));
  Status second = run_current_thread(send_telegram_message("123:abc", "42", std::string(5000, 'x'), endpoints));
  EXPECT_EQ(second.error().what(), "Telegram sendMessage failed: Bad Request");
  EXPECT_EQ(telegram.requests("sendMessage").size(), 2u);
}

TEST_F(TelegramDelivery, TheConnectedNoticeAndTheCredentialCheck) {
  ASSERT_TRUE(run_current_thread(send_telegram_connected_notice("123:abc", "42", endpoints)));
  auto requests = telegram.requests("sendMessage");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/bot123:abc/sendMessage");
  EXPECT_EQ(requests[0].body, R"({"chat_id":"42","text":"Tavrin connected. Your agent is ready — reply here any time."})");
  EXPECT_EQ(run_current_thread(send_telegram_connected_notice("999:wrong", "42", endpoints)).error().what(),
            "Could not send connected notice: Unauthorized");

  auto verified = run_current_thread(verify_telegram("123:abc", "42", endpoints));
  ASSERT_TRUE(verified) << verified.error().what();
  EXPECT_EQ(verified->dump(), R"({"bot_username":"tavrin_test_bot","bot_name":"Tavrin Test"})");
  EXPECT_EQ(telegram.requests("sendChatAction").at(0).body, R"({"action":"typing","chat_id":"42"})");
  EXPECT_EQ(run_current_thread(verify_telegram("999:wrong", "42", endpoints)).error().what(), "Bot token rejected: Unauthorized");
  // A pasted token with blanks is asked about as given, escaped the way an address holds it: the service's
  // answer names the token, not the connection.
  EXPECT_EQ(run_current_thread(verify_telegram(" 123:abc\n", "42", endpoints)).error().what(),
            "Bot token rejected: Unauthorized");
  EXPECT_EQ(telegram.requests("getMe").back().path, "/bot%20123:abc%0A/getMe");

  telegram.script("getMe", reply(200, {{"ok", true}, {"result", {{"id", 1}}}}));
  telegram.script("sendChatAction", reply(400, {{"ok", false}, {"description", "Bad Request: chat not found"}}));
  EXPECT_EQ(run_current_thread(verify_telegram("123:abc", "7", endpoints)).error().what(),
            "Could not reach this chat: Bad Request: chat not found. Make sure you have started a chat with @ first.");

  // A stand-in's oversized answer is refused unread past its first mebibyte; names come back as given.
  telegram.script("getMe", reply(200, {{"ok", true}, {"result", {{"first_name", std::string(2u << 20, 'n')}}}}));
  EXPECT_EQ(run_current_thread(verify_telegram("123:abc", "42", endpoints)).error().what(), kServiceAnswerTooLarge);
  telegram.script("getMe", reply(200, {{"ok", true},
                                       {"result", {{"username", std::string(300, 'u')}, {"first_name", "\u00e9" + std::string(299, 'n')}}}}));
  telegram.script("sendChatAction", reply(200, {{"ok", true}, {"result", true}}));
  auto named = run_current_thread(verify_telegram("123:abc", "42", endpoints));
  ASSERT_TRUE(named) << named.error().what();
  EXPECT_EQ((*named)["bot_username"], std::string(300, 'u'));
  EXPECT_EQ((*named)["bot_name"], "\u00e9" + std::string(299, 'n'));
}

// The unattended run reaches the stored home chat through the record it is given.
TEST_F(TelegramDelivery, TheUnattendedRunSendsItsReportToTheStoredHomeChat) {
  auto store = std::make_shared<test::MemorySecretStore>();
  codex::UnattendedServices services;
  install_unattended_telegram(services, channel_settings_on(store), endpoints);
  EXPECT_EQ(run_current_thread(services.telegram_target()), std::nullopt);
  store->values["channels.config"] = "platforms:\n  telegram:\n    token: 123:abc\n    home_channel:\n      chat_id: 42\n";
  auto target = run_current_thread(services.telegram_target());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->chat_id, "42");
  ASSERT_TRUE(run_current_thread(services.send_telegram(*target, "Morning brief: 3 items")));
  EXPECT_EQ(telegram.sent_messages().at(0).dump(), R"({"chat_id":"42","text":"Morning brief: 3 items"})");
}

TEST_F(TelegramDelivery, TheLiveProbeJoinsTheIdentityWithTheHeartbeat) {
  // The probe asks the program's Telegram host, which the test program's environment puts at a closed loopback
  // port; this client takes it to the fake.
  auto client = HttpClient::create({.fixed_addresses = {{"127.0.0.1", 9, "127.0.0.1", telegram.port()}},
                                    .environment = endpoints.http});
  ASSERT_TRUE(client);
  auto probe = [&](std::optional<std::string> token, std::pair<status::HeartbeatAge, std::int64_t> age) {
    return run_current_thread(status::probe_telegram(age, std::move(token), *client));
  };
  using status::HeartbeatAge;
  EXPECT_EQ(probe(" ", {HeartbeatAge::never, 0}).dump(),
            R"({"detail":null,"detail_code":"integration_disconnected","error":null,"status":"disconnected"})");
  EXPECT_TRUE(telegram.requests("getMe").empty());
  // Spaces around a token do not make it blank: the request goes out with them, and the service refuses it.
  EXPECT_EQ(probe(" 123:abc ", {HeartbeatAge::fresh, 1})["detail_code"], "integration_auth_rejected");
  ASSERT_EQ(telegram.requests("getMe").size(), 1u);
  EXPECT_EQ(telegram.requests("getMe")[0].path, "/bot%20123:abc%20/getMe");
  EXPECT_EQ(probe("123:abc", {HeartbeatAge::fresh, 600}).dump(),
            R"({"detail":"@tavrin_test_bot; adapter last seen 10m ago","detail_args":{"age":"10m","identity":"@tavrin_test_bot"},)"
            R"("detail_code":"integration_live_verified","error":null,"status":"connected"})");
  EXPECT_EQ(probe("123:abc", {HeartbeatAge::never, 0})["detail_args"].dump(), R"({"identity":"@tavrin_test_bot"})");
  EXPECT_EQ(probe("123:abc", {HeartbeatAge::ahead, 5})["detail_code"], "adapter_future_skew");

  json rejected = probe("999:wrong", {HeartbeatAge::fresh, 1});
  EXPECT_EQ(rejected["status"], "error");
  EXPECT_EQ(rejected["error"], "Telegram API: Unauthorized");

  // A 2xx whose ok is false is an unexpected reply; the token in it is redacted.
  telegram.script("getMe", reply(200, {{"ok", false}, {"description", "bot 123:abc is odd"}}));
  json odd = probe("123:abc", {HeartbeatAge::fresh, 1});
  EXPECT_EQ(odd["detail_code"], "configured_unverified");
  EXPECT_EQ(odd["error"], R"(Telegram API returned HTTP 200: {"description":"bot [redacted] is odd","ok":false})");
  telegram.script("getMe", {.status = 200, .body = std::string(65537, ' ')});
  EXPECT_EQ(probe("123:abc", {HeartbeatAge::fresh, 1})["error"], "Telegram API response exceeded the 64 KiB limit");
}

// Discord and Slack say verified, rejected or unexpected by their own rules; a reason or reply that repeats
// the token shows "[redacted]" in its place.
TEST(ChannelProbe, DiscordAndSlackRepliesAreJudgedByTheirOwnRules) {
  test::FakeHttpServer service({.tls = true});
  test::TempDir folder("tavrin-probe");
  const std::string ca_file = (folder.path() / "ca.pem").string();
  std::ofstream(ca_file) << service.certificate_pem();
  // The program's Discord and Slack hosts are a closed loopback port in tests; this client takes them here.
  auto client = HttpClient::create({.fixed_addresses = {{"127.0.0.1", 9, "127.0.0.1", service.port()}},
                                    .environment = HttpEnvironment{.extra_ca_file = ca_file}});
  ASSERT_TRUE(client);
  using status::HeartbeatAge;
  using Probe = Task<json> (*)(std::pair<HeartbeatAge, std::int64_t>, std::optional<std::string>, HttpClient);
  const struct {
    Probe probe;
    const char* method;
    const char* path;
    test::FakeReply reply;
    const char* code;
    std::string error;  // or the detail of a verified entry
  } cases[] = {
      {status::probe_discord, "GET", "/api/v10/users/@me", {.status = 200, .body = R"({"username":"tav"})"},
       "integration_live_verified", "tav; adapter last seen 5s ago"},
      {status::probe_discord, "GET", "/api/v10/users/@me", {.status = 200, .body = "{}"},
       "integration_live_verified", "Discord bot; adapter last seen 5s ago"},
      {status::probe_discord, "GET", "/api/v10/users/@me", {.status = 401, .body = R"({"message":"bad tok-1 token"})"},
       "integration_auth_rejected", "Discord API: bad [redacted] token"},
      {status::probe_discord, "GET", "/api/v10/users/@me", {.status = 403, .body = "no"},
       "integration_auth_rejected", "Discord API: Discord rejected the bot token"},
      {status::probe_discord, "GET", "/api/v10/users/@me", {.status = 500, .body = "tok-1 down"},
       "configured_unverified", "Discord API returned HTTP 500: [redacted] down"},
      {status::probe_slack, "POST", "/api/auth.test", {.status = 200, .body = R"({"ok":true,"user":"tav","team":"Acme"})"},
       "integration_live_verified", "tav in Acme; adapter last seen 5s ago"},
      {status::probe_slack, "POST", "/api/auth.test", {.status = 200, .body = R"({"ok":true})"},
       "integration_live_verified", "Slack bot in Slack workspace; adapter last seen 5s ago"},
      {status::probe_slack, "POST", "/api/auth.test", {.status = 500, .body = R"({"ok":false,"error":"token_revoked"})"},
       "integration_auth_rejected", "Slack auth.test: token_revoked"},
      {status::probe_slack, "POST", "/api/auth.test", {.status = 200, .body = R"({"ok":false,"error":"ratelimited"})"},
       "configured_unverified", R"(Slack auth.test returned HTTP 200: {"ok":false,"error":"ratelimited"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.reply.body);
    service.on(c.method, c.path, c.reply);
    json entry = run_current_thread(c.probe({HeartbeatAge::fresh, 5}, "tok-1", *client));
    EXPECT_EQ(entry["detail_code"], c.code);
    EXPECT_EQ(std::string(c.code) == "integration_live_verified" ? entry["detail"] : entry["error"], c.error);
  }
  const auto asked = service.requests();
  ASSERT_EQ(asked.size(), std::size(cases));
  EXPECT_EQ(asked.front().header("authorization"), "Bot tok-1");
  EXPECT_EQ(asked.back().header("authorization"), "Bearer tok-1");
  EXPECT_TRUE(asked.back().body.empty());
}

// A request that never reaches its service is configured but unverified, and its error is the client's own
// text without the request's address (a Telegram address holds the token).
TEST(ChannelProbe, ARequestThatFailsIsToldWithoutItsAddress) {
  auto client = HttpClient::create({});
  ASSERT_TRUE(client);
  using status::HeartbeatAge;
  using Probe = Task<json> (*)(std::pair<HeartbeatAge, std::int64_t>, std::optional<std::string>, HttpClient);
  const struct {
    Probe probe;
    std::string name;
  } cases[] = {{status::probe_telegram, "Telegram"}, {status::probe_discord, "Discord"}, {status::probe_slack, "Slack"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json failed = run_current_thread(c.probe({HeartbeatAge::fresh, 1}, "123:abc", *client));
    EXPECT_EQ(failed["status"], "configured_unverified");
    EXPECT_EQ(failed["detail_code"], "configured_unverified");
    EXPECT_EQ(failed["detail"], c.name + " is configured, but the live check failed.");
    const std::string error = failed["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(c.name + " request failed: ")) << error;
    EXPECT_GT(error.size(), (c.name + " request failed: ").size());
    EXPECT_EQ(error.find("127.0.0.1:9"), std::string::npos) << error;
    EXPECT_EQ(error.find("https://"), std::string::npos) << error;
    EXPECT_EQ(error.find("123:abc"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tavrin::channels
