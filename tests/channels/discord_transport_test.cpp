// The Discord transport the workers call: the sender and conversation checks against the stored token and
// allow-list, the nonces it gives deliveries, the message creation and its outcomes, and the attachment
// fetch checked against its source message, with the resolver as the one seam to the fake.
#include "channels/inbound/discord.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_discord.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;
using Kind = AttachmentFetchFailure::Kind;

class DiscordTransportTest : public ::testing::Test {
 protected:
  test::FakeDiscord discord;
  const ChannelEndpoints endpoints{.discord_api_base = discord.api_base(),
                                   .http = HttpEnvironment{.extra_ca_file = discord.ca_file()}};
  std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
  std::vector<std::string> senders{"u1"};
  std::vector<std::string> hosts_resolved;
  test::TempDir folder{"tavrin-discord-files"};

  std::shared_ptr<DiscordTransport> transport(std::string token = "discord-token") {
    auto rest = HttpClient::create({.environment = endpoints.http});
    EXPECT_TRUE(rest);
    // The seam: the test's resolver approves the fake, which the public-address rule would refuse.
    AttachmentClient attachments{.resolve = [this](std::string host) -> Task<Result<std::vector<ResolvedAddress>>> {
      hosts_resolved.push_back(host);
      co_return std::vector<ResolvedAddress>{{"127.0.0.1", discord.port()}};
    }, .endpoints = endpoints};
    RecentSenders recent = [this](std::string account, std::string channel) -> Task<Result<std::vector<std::string>>> {
      if (account != "900" || channel != "c1") co_return std::vector<std::string>{};
      co_return senders;
    };
    return std::make_shared<DiscordTransport>(std::move(token), "900", "tavrin_discord_bot", *rest, attachments,
                                              channel_settings_on(store), recent);
  }
  void allow(std::string users, std::string token = "discord-token") {
    store->values["channels.env"] = "DISCORD_BOT_TOKEN=" + token + "\nDISCORD_ALLOWED_USERS=" + users + "\n";
  }
  static RemoteMessage from(std::string channel, std::string sender, std::string id = "m1") {
    RemoteMessage message;
    message.conversation_key = std::move(channel);
    message.sender_id = std::move(sender);
    message.source_message_id = std::move(id);
    return message;
  }
};

std::string answer_of(const InboundCheck& check) {
  if (std::holds_alternative<InboundAllowed>(check)) return "allowed";
  if (auto* refused = std::get_if<InboundRefused>(&check)) return refused->reason;
  return "unavailable: " + std::get<InboundUnavailable>(check).message;
}

TEST_F(DiscordTransportTest, SendersAndConversationsAreCheckedAgainstTheStoredSettings) {
  auto bot = transport();
  auto check = [&](std::string sender) { return answer_of(run_current_thread(bot->check_inbound(from("c1", sender)))); };
  const std::string changed(kDiscordSenderChanged);
  EXPECT_EQ(check("456"), changed) << "nothing stored";
  allow("123 , 456");
  EXPECT_EQ(check("456"), "allowed");
  EXPECT_EQ(check("123"), "allowed");
  EXPECT_EQ(check("456 "), changed) << "the sender id is not trimmed";
  EXPECT_EQ(check(""), changed);
  EXPECT_EQ(answer_of(run_current_thread(bot->check_inbound(from("", "456")))), changed) << "no channel";
  allow("");
  EXPECT_EQ(check("456"), changed) << "an empty list allows nobody";
  allow("456", "another-token");
  EXPECT_EQ(check("456"), changed);
  store->broken_reads = true;
  EXPECT_EQ(check("456"), "unavailable: Messaging settings are temporarily unavailable.");
  store->broken_reads = false;

  // A conversation may be served while one of its recent senders is still allowed.
  auto conversation = [&](std::string channel) { return run_current_thread(bot->check_chat_authorization(channel)); };
  EXPECT_EQ(conversation("c1"), "The Discord account changed");
  allow("u2");
  EXPECT_EQ(conversation("c1"), "This Discord conversation has no currently authorized sender");
  allow("u2, u1");
  EXPECT_EQ(conversation("c1"), std::nullopt) << "taken back without a restart";
  EXPECT_EQ(conversation("c2"), "This Discord conversation has no currently authorized sender") << "unknown chat";
  senders = {"", "u2"};
  EXPECT_EQ(conversation("c1"), std::nullopt);
}

TEST_F(DiscordTransportTest, ImmediateOperations) {
  auto bot = transport();
  EXPECT_EQ(bot->identity(), (ChannelIdentity{"discord", "900", "tavrin_discord_bot"}));
  EXPECT_EQ(bot->message_limit(), (MessageLimit{2000, MessageLengthUnit::Utf16CodeUnits}));
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = bot->next_wire_id().value_or("");
    // A version-4 UUID's first 24 hexadecimal digits, without its hyphens.
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_TRUE(std::holds_alternative<DeliveryUndetermined>(run_current_thread(bot->confirm_delivery({}))));
}

TEST(DiscordTransportSends, TheBodyAndTheOutcomes) {
  test::FakeHttpServer server({.tls = true});
  test::TempDir folder{"tavrin-discord-send"};
  const std::string ca_file = (folder.path() / "ca.pem").string();
  std::ofstream(ca_file) << server.certificate_pem();
  const HttpEnvironment http{.extra_ca_file = ca_file};
  server.on("POST", "/api/v10/channels/c1/messages", {.status = 200, .body = R"({"id":"m7"})"});
  server.on("POST", "/api/v10/channels/c1/messages", {.status = 200, .body = R"({"id":7})"});
  server.on("POST", "/api/v10/channels/c1/messages",
            {.status = 429, .headers = {{"Content-Type", "application/json"}}, .body = R"({"retry_after":1.2,"global":false})"});
  auto rest = HttpClient::create({.environment = http});
  ASSERT_TRUE(rest);
  AttachmentClient attachments;
  attachments.endpoints = {.discord_api_base = server.url(), .http = http};
  DiscordTransport bot("t0k", "900", "bot", *rest, attachments, channel_settings_on(std::make_shared<test::MemorySecretStore>()),
                       RecentSenders{});

  auto none = run_current_thread(bot.send({"d1", "c1", "hi", std::nullopt}));
  ASSERT_TRUE(std::holds_alternative<SendRejected>(none));
  EXPECT_FALSE(std::get<SendRejected>(none).retryable);
  EXPECT_EQ(std::get<SendRejected>(none).error, "Discord delivery has no persisted nonce");
  EXPECT_TRUE(server.requests().empty()) << "nothing is sent without a nonce";

  auto accepted = run_current_thread(bot.send({"d1", "c1", "hi", "n1"}));
  ASSERT_TRUE(std::holds_alternative<SendAccepted>(accepted));
  EXPECT_EQ(std::get<SendAccepted>(accepted).provider_id, "m7");
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.body, R"({"allowed_mentions":{"parse":[]},"content":"hi","enforce_nonce":true,"nonce":"n1"})");
  EXPECT_EQ(request.header("Authorization"), "Bot t0k");

  auto no_id = run_current_thread(bot.send({"d1", "c1", "hi", "n2"}));
  ASSERT_TRUE(std::holds_alternative<SendUnknown>(no_id));
  EXPECT_EQ(std::get<SendUnknown>(no_id).error, "Discord returned no message ID");

  auto limited = run_current_thread(bot.send({"d1", "c1", "hi", "n3"}));
  ASSERT_TRUE(std::holds_alternative<SendRejected>(limited));
  EXPECT_TRUE(std::get<SendRejected>(limited).retryable);
  EXPECT_EQ(std::get<SendRejected>(limited).retry_after, 2u);
}

TEST_F(DiscordTransportTest, AttachmentsAreFetchedFromTheirVerifiedSourceMessage) {
  auto bot = transport();
  allow("u1");
  const std::string cdn = "https://cdn.discordapp.com/attachments/";
  discord.put_file("1/a.txt", "own file");
  discord.put_file("1/f.txt", "forwarded file");
  const std::string id = discord.push_message(
      "c1", "u1", "",
      {{"attachments", {{{"id", "a1"}, {"url", cdn + "1/a.txt"}, {"size", 8}}, {{"id", "big"}, {"url", cdn + "1/a.txt"}, {"size", 10485761}},
                        {{"id", "away"}, {"url", "https://example.com/attachments/1/a.txt"}}, {{"id", "nourl"}}}},
       {"message_snapshots", {{{"message", {{"attachments", {{{"id", "a1"}, {"url", cdn + "1/f.txt"}}}}}}}}}});
  auto attachment = [](std::string attachment_id, json snapshot = nullptr) {
    chat::RemoteAttachment a;
    a.provider_file_id = attachment_id;
    a.source = {{"attachmentId", attachment_id}, {"snapshotIndex", snapshot}};
    return a;
  };
  const auto staged = folder.path() / "staged";
  auto fetch = [&](RemoteMessage message, chat::RemoteAttachment a) {
    std::filesystem::remove(staged);
    return run_current_thread(bot->fetch_attachment(std::move(message), std::move(a), staged, CancelToken()));
  };
  auto contents = [&] {
    std::ifstream in(staged);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  ASSERT_TRUE(fetch(from("c1", "u1", id), attachment("a1"))) << "the forwarding message's own attachment";
  EXPECT_EQ(contents(), "own file");
  ASSERT_TRUE(fetch(from("c1", "u1", id), attachment("a1", 0))) << "the first snapshot's attachment";
  EXPECT_EQ(contents(), "forwarded file");

  struct Refusal {
    const char* name;
    RemoteMessage message;
    chat::RemoteAttachment attachment;
    AttachmentFetchFailure failure;
  };
  auto sized = attachment("a1");
  sized.declared_size = 10485761;
  auto unnamed = attachment("a1");
  unnamed.source = json::object();
  const std::vector<Refusal> before_any_request = {
      {"a sender no longer allowed", from("c1", "u2", id), attachment("a1"), {Kind::Permanent, std::string(kDiscordSenderChanged)}},
      {"a channel id with a slash", from("c1/x", "u1", id), attachment("a1"), {Kind::Permanent, "Invalid Discord attachment identity."}},
      {"a message id with a dot", from("c1", "u1", "1.2"), attachment("a1"), {Kind::Permanent, "Invalid Discord attachment identity."}},
      {"a stored size over the limit", from("c1", "u1", id), sized, {Kind::TooLarge, ""}},
  };
  const std::vector<Refusal> after_the_lookup = {
      {"another author", from("c1", "u9", id), attachment("a1"),
       {Kind::Permanent, "Discord could not verify the attachment's source message."}},
      {"no attachment id", from("c1", "u1", id), unnamed, {Kind::Permanent, "Discord attachment identity is missing."}},
      {"gone", from("c1", "u1", id), attachment("a2"),
       {Kind::Permanent, "This Discord attachment is no longer available. Send it again."}},
      {"a snapshot out of range", from("c1", "u1", id), attachment("a1", 3),
       {Kind::Permanent, "This Discord attachment is no longer available. Send it again."}},
      {"a returned size over the limit", from("c1", "u1", id), attachment("big"), {Kind::TooLarge, ""}},
      {"no location", from("c1", "u1", id), attachment("nourl"), {Kind::Permanent, "Discord returned no attachment location."}},
  };
  auto expect_refused = [&](const std::vector<Refusal>& rows) {
    for (const Refusal& r : rows) {
      auto fetched = fetch(r.message, r.attachment);
      ASSERT_FALSE(fetched) << r.name;
      EXPECT_EQ(fetched.error(), r.failure) << r.name;
    }
  };
  const std::size_t requests_before = discord.requests().size();
  expect_refused(before_any_request);
  EXPECT_EQ(discord.requests().size(), requests_before);
  EXPECT_FALSE(std::filesystem::exists(staged));
  allow("u1, u9");
  expect_refused(after_the_lookup);
  auto away = fetch(from("c1", "u1", id), attachment("away"));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().kind, Kind::Permanent) << "outside the attachment hosts";
  EXPECT_EQ(std::count(hosts_resolved.begin(), hosts_resolved.end(), "example.com"), 0);
}

}  // namespace
}  // namespace tavrin::channels
