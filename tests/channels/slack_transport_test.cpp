// The Slack transport the workers call, against the Slack fake reached under its public host names: the
// sender and conversation checks against the stored settings and the received turns, the post and its
// outcomes, the files through files.info and the file host, the resolution of undescribed files, and the
// confirmation of an uncertain post from the channel's history.
#include "channels/inbound/slack_transport.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel_store_fixture.hpp"
#include "database/app/settings.hpp"
#include "fakes/fake_slack.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;
using Kind = AttachmentFetchFailure::Kind;

constexpr const char* kEnv = "SLACK_BOT_TOKEN=xoxb-test\nSLACK_APP_TOKEN=xapp-test\nSLACK_ALLOWED_USERS= U1 , U2\n";

class SlackTransportTest : public testing::ChannelStoreTest {
 protected:
  test::FakeSlack slack;
  std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<SlackFileAccess> access = std::make_shared<SlackFileAccess>();
  std::vector<std::string> lines;
  test::TempDir folder{"tavrin-slack-files"};

  void SetUp() override {
    ChannelStoreTest::SetUp();
    store->values["channels.env"] = kEnv;
  }

  std::shared_ptr<SlackTransport> transport(SlackFilesRead files_read = SlackFilesRead::granted,
                                            const test::FakeSlack* peer = nullptr) {
    const std::uint16_t port = (peer ? *peer : slack).port();
    const HttpEnvironment trust{.extra_ca_file = (peer ? *peer : slack).ca_file()};
    HttpClientConfig config;
    config.environment = trust;
    config.fixed_addresses.push_back({"slack.com", 443, "127.0.0.1", port});
    config.follow_redirects = false;
    auto api = HttpClient::create(std::move(config));
    EXPECT_TRUE(api);
    // The seam: the test's resolver approves the fake, which the public-address rule would refuse.
    AttachmentClient attachments{.resolve = [port](std::string host) -> Task<Result<std::vector<ResolvedAddress>>> {
      if (host != "slack.com" && host != "files.slack.com") co_return fail("unexpected host " + host, "connect");
      co_return std::vector<ResolvedAddress>{{"127.0.0.1", port}};
    }, .endpoints = {.http = trust}};
    SlackTransportServices services;
    services.settings = channel_settings_on(store);
    services.database = [this] { return Result<database::app::AppDatabase>(db()); };
    services.file_access = access;
    services.log_line = [this](std::string line) { lines.push_back(std::move(line)); };
    return std::make_shared<SlackTransport>(SlackIdentity{"xoxb-test", "T1", "UBOT", "Test Workspace / tavrin"}, *api,
                                            attachments, files_read, services);
  }

  static RemoteMessage from(std::string sender, std::string channel = "C1") {
    RemoteMessage message;
    message.conversation_key = std::move(channel);
    message.sender_id = std::move(sender);
    return message;
  }
  static database::app::ChannelConversationIdentity conversation(std::string channel, std::vector<std::string> aliases = {}) {
    return {.platform = "slack", .account_id = "T1:UBOT", .external_id = std::move(channel), .display_name = "Slack C1",
            .verified_aliases = std::move(aliases)};
  }
  std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

std::string check_text(const InboundCheck& check) {
  if (std::holds_alternative<InboundAllowed>(check)) return "allowed";
  if (auto* refused = std::get_if<InboundRefused>(&check)) return refused->reason;
  return "unavailable: " + std::get<InboundUnavailable>(check).message;
}

TEST_F(SlackTransportTest, SendersAndConversationsAreCheckedAgainstTheStoredSettings) {
  auto bot = transport();
  EXPECT_EQ(bot->identity(), (ChannelIdentity{"slack", "T1:UBOT", "Test Workspace / tavrin"}));
  EXPECT_EQ(bot->message_limit(), (MessageLimit{4000, MessageLengthUnit::Characters}));
  EXPECT_EQ(bot->next_wire_id(), std::nullopt);
  struct Case {
    RemoteMessage message;
    std::string answer;
  };
  const std::string changed(kSlackSenderChanged);
  for (const Case& c : std::vector<Case>{{from("U1"), "allowed"},
                                         {from("U2"), "allowed"},
                                         {from(" U1"), changed},
                                         {from("u1"), changed},
                                         {from(""), changed},
                                         {from("U1", ""), changed}}) {
    EXPECT_EQ(check_text(run_current_thread(bot->check_inbound(c.message))), c.answer) << "'" << c.message.sender_id << "'";
  }

  const std::string none = "This Slack conversation has no currently authorized sender";
  EXPECT_EQ(run_current_thread(bot->check_chat_authorization("C1")), none) << "a conversation not known yet";
  // The last writer left the allow-list; an earlier one of the latest senders is still on it.
  ASSERT_TRUE(admit(text_message("m1", "one", "U2"), testing::kNow, conversation("C1", {"D9"})));
  ASSERT_TRUE(admit(text_message("m2", "two", "U7"), testing::kNow + 1, conversation("C1", {"D9"})));
  EXPECT_EQ(run_current_thread(bot->check_chat_authorization("C1")), std::nullopt);
  EXPECT_EQ(run_current_thread(bot->check_chat_authorization("D9")), std::nullopt) << "found by its verified alias";
  // Later remote turns that name no sender (older rows) do not push the named ones out of the 128 looked at.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<128) INSERT INTO channel_turns (id,"
       "conversation_id,seq,origin,submission_key,text,user_message_id,assistant_message_id,status,accepted_at) "
       "SELECT 'old-'||i,(SELECT id FROM channel_conversations),100+i,'remote','old-'||i,'','old-u-'||i,'old-a-'||i,"
       "'completed',0 FROM n");
  EXPECT_EQ(run_current_thread(bot->check_chat_authorization("C1")), std::nullopt) << "turns without a sender";
  store->values["channels.env"] = "SLACK_BOT_TOKEN=xoxb-test\nSLACK_ALLOWED_USERS=U1\n";
  EXPECT_EQ(run_current_thread(bot->check_chat_authorization("C1")), none);

  store->values["channels.env"] = "SLACK_BOT_TOKEN=xoxb-new\nSLACK_ALLOWED_USERS=U1,U2\n";
  EXPECT_EQ(check_text(run_current_thread(bot->check_inbound(from("U1")))), changed);
  EXPECT_EQ(run_current_thread(bot->check_chat_authorization("C1")), "The Slack account changed");
  store->broken_reads = true;
  EXPECT_EQ(check_text(run_current_thread(bot->check_inbound(from("U1")))),
            "unavailable: " + std::string(kSlackSettingsUnavailable));
}

std::string outcome_text(const ChannelSendResult& result) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, SendAccepted>) {
          return "accepted " + r.provider_id + " " + r.evidence.value_or("-");
        } else if constexpr (std::is_same_v<T, SendRejected>) {
          return std::string(r.retryable ? "retryable " : "final ") + r.error +
                 (r.retry_after ? " after " + std::to_string(*r.retry_after) : "");
        } else if constexpr (std::is_same_v<T, SendUnknown>) {
          return "unknown " + r.error;
        } else {
          return "not dispatched " + r.error;
        }
      },
      result);
}

TEST_F(SlackTransportTest, APostCarriesTheDeliveryMetadataAndItsAnswerBecomesTheOutcome) {
  auto bot = transport();
  auto send = [&] { return outcome_text(run_current_thread(bot->send({"d1", "C1", "hello", std::nullopt}))); };
  const std::string accepted = send();
  EXPECT_EQ(accepted, "accepted " + slack.post_timestamps().at(0) + " provider_accepted");
  const auto posted = slack.requests("chat.postMessage");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body,
            R"({"channel":"C1","metadata":{"event_payload":{"delivery_id":"d1"},"event_type":"tavrin_channel_delivery"},"text":"hello"})");
  EXPECT_EQ(posted[0].header("Authorization"), "Bearer xoxb-test");

  struct Case {
    test::FakeReply reply;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{.body = R"({"ok":true})"}, "unknown Slack returned no receipt timestamp"},
      {{.body = R"({"ok":true,"ts":1.5})"}, "unknown Slack returned no receipt timestamp"},
      {{.body = R"({"ok":false,"error":"channel_not_found"})"}, "final channel_not_found"},
      {{.body = R"({"ok":false})"}, "final Slack rejected the message"},
      {{.body = R"({"ok":"true","ts":"1.2"})"}, "final Slack rejected the message"},
      {{.body = R"({"ok":false,"error":""})"}, "final "},
      {{.headers = {{"Retry-After", "30"}}, .body = R"({"ok":false,"error":"ratelimited"})"}, "retryable ratelimited after 30"},
      {{.body = R"({"ok":false,"error":"ratelimited"})"}, "retryable ratelimited"},
      {{.body = R"({"ok":false,"error":"request_timeout"})"}, "unknown request_timeout"},
      {{.body = R"({"ok":false,"error":"internal_error"})"}, "unknown internal_error"},
      {{.status = 429, .headers = {{"Retry-After", "7"}}, .body = R"({"ok":false,"error":"ratelimited"})"},
       "retryable The messaging service rate limit was reached after 7"},
      {{.status = 503, .body = "{}"}, "unknown The messaging service returned HTTP 503 Service Unavailable"},
  };
  for (const Case& c : cases) slack.script("chat.postMessage", c.reply);
  for (const Case& c : cases) EXPECT_EQ(send(), c.outcome) << c.reply.body;
}

TEST_F(SlackTransportTest, AnUncertainPostIsFoundInTheHistoryByItsMetadataWithinThreePages) {
  test::FakeSlack paged({.history_page = 1, .echo_posts = false});
  auto bot = transport(SlackFilesRead::granted, &paged);
  const json tagged = {{"event_type", "tavrin_channel_delivery"}, {"event_payload", {{"delivery_id", "d1"}}}};
  auto ours = [&](std::string ts) { return json{{"user", "UBOT"}, {"text", "hello"}, {"ts", ts}, {"metadata", tagged}}; };
  // Oldest first; the history answers newest first, one message a page.
  paged.add_history("C1", ours("100.1"));
  paged.add_history("C1", json{{"user", "U9"}, {"text", "hello"}, {"ts", "100.2"}, {"metadata", tagged}});
  paged.add_history("C1", json{{"user", "UBOT"}, {"text", "other"}, {"ts", "100.3"}, {"metadata", tagged}});
  DeliveryConfirmationQuery query{.last_dispatched_at = 12345, .message = {"d1", "C1", "hello", std::nullopt},
                                  .provider_id = std::nullopt};
  DeliveryConfirmation found = run_current_thread(bot->confirm_delivery(query));
  ASSERT_TRUE(std::holds_alternative<DeliveryConfirmed>(found));
  EXPECT_EQ(std::get<DeliveryConfirmed>(found).provider_id, "100.1");
  EXPECT_EQ(std::get<DeliveryConfirmed>(found).evidence, "provider_accepted");
  auto asked = paged.requests("conversations.history");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].target, "/api/conversations.history?channel=C1&oldest=7&include_all_metadata=true&limit=100&cursor=");
  EXPECT_EQ(asked[2].target, "/api/conversations.history?channel=C1&oldest=7&include_all_metadata=true&limit=100&cursor=c2");

  paged.add_history("C1", json{{"user", "U9"}, {"text", "x"}, {"ts", "100.4"}});  // pushes ours to a fourth page
  query.last_dispatched_at.reset();
  EXPECT_TRUE(std::holds_alternative<DeliveryUndetermined>(run_current_thread(bot->confirm_delivery(query))));
  asked = paged.requests("conversations.history");
  ASSERT_EQ(asked.size(), 6u) << "exactly three more pages";
  EXPECT_TRUE(asked[3].target.find("&oldest=-5&") != std::string::npos) << asked[3].target;

  paged.script("conversations.history", {.body = R"({"ok":false,"error":"not_in_channel"})"});
  EXPECT_TRUE(std::holds_alternative<DeliveryUndetermined>(run_current_thread(bot->confirm_delivery(query))));
}

TEST_F(SlackTransportTest, FilesAreReadThroughFilesInfoUnderTheFilesReadRules) {
  const std::string url = "https://files.slack.com/files-pri/T1-F1/notes.txt";
  slack.put_file("F1", {{"name", "notes.txt"}, {"size", 5}, {"url_private", url}, {"url_private_download", url + "?dl"}}, "hello");
  slack.put_file("F2", {{"size", kChannelAttachmentMaxBytes + 1}, {"url_private", url + "2"}});
  slack.put_file("F3", {{"is_external", true}, {"url_private", url + "3"}});
  chat::RemoteAttachment file{.provider_file_id = "F1", .filename = "notes.txt", .source = {{"fileId", "F1"}}};
  auto fetch = [&](SlackTransport& bot, chat::RemoteAttachment attachment, std::string name) {
    return run_current_thread(bot.fetch_attachment(from("U1"), std::move(attachment), folder.path() / name, CancelToken{}));
  };

  auto bot = transport();
  ASSERT_TRUE(fetch(*bot, file, "a")) << "the private address, with the bot's token";
  EXPECT_EQ(file_text(folder.path() / "a"), "hello");
  ASSERT_EQ(slack.downloads().size(), 1u);
  EXPECT_EQ(slack.downloads()[0].target, "/files-pri/T1-F1/notes.txt");
  EXPECT_EQ(slack.downloads()[0].header("Authorization"), "Bearer xoxb-test");
  EXPECT_EQ(slack.requests("files.info").at(0).target, "/api/files.info?file=F1");

  struct Case {
    std::string name;
    chat::RemoteAttachment attachment;
    AttachmentFetchFailure failure;
  };
  const std::vector<Case> cases = {
      {"over the limit by its declaration, before any request",
       {.provider_file_id = "F1", .declared_size = kChannelAttachmentMaxBytes + 1, .source = {{"fileId", "F1"}}},
       {Kind::TooLarge, ""}},
      {"over the limit by files.info", {.provider_file_id = "F2", .source = {{"fileId", "F2"}}}, {Kind::TooLarge, ""}},
      {"an external file", {.provider_file_id = "F3", .source = {{"fileId", "F3"}}},
       {Kind::Permanent, "External Slack file links are not supported. Upload the file directly."}},
      {"no identity", {.provider_file_id = "F1", .source = {{"ref", 1}}}, {Kind::Permanent, "Slack attachment identity is missing."}},
      {"an unknown file", {.provider_file_id = "F9", .source = {{"fileId", "F9"}}},
       {Kind::Permanent, "Slack could not read this file. Check file access and send it again."}},
  };
  for (const Case& c : cases) {
    auto fetched = fetch(*bot, c.attachment, c.name);
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_EQ(fetched.error(), c.failure) << c.name;
  }
  EXPECT_EQ(slack.requests("files.info").size(), 4u) << "the declared size refused the first case unasked";

  // Lacking files:read: nothing is asked.
  auto blind = transport(SlackFilesRead::lacking);
  auto lacking = fetch(*blind, file, "b");
  EXPECT_EQ(lacking.error(), (AttachmentFetchFailure{Kind::Permanent, std::string(kSlackFilesReadNeeded)}));
  EXPECT_EQ(slack.requests("files.info").size(), 4u);

  // invalid_auth refuses the same way and records nothing; missing_scope records the lack, and is asked again.
  slack.script("files.info", {.body = R"({"ok":false,"error":"invalid_auth"})"});
  slack.script("files.info", {.body = R"({"ok":false,"error":"missing_scope"})"});
  auto unknown = transport(SlackFilesRead::unknown);
  EXPECT_EQ(fetch(*unknown, file, "c").error().message, kSlackFilesReadNeeded);
  EXPECT_EQ(access->files_read(), std::nullopt);
  EXPECT_EQ(fetch(*unknown, file, "d").error().message, kSlackFilesReadNeeded);
  EXPECT_EQ(access->files_read(), false);
  EXPECT_EQ(run_current_thread(database::app::get_setting(db(), "channels.slack.files_read.T1:UBOT")).value(), "false");
  EXPECT_EQ(fetch(*unknown, file, "e").error().message, kSlackFilesReadNeeded);
  EXPECT_EQ(slack.requests("files.info").size(), 7u) << "the transport's own answer stays unknown";
  EXPECT_TRUE(lines.empty());

  store->values["channels.env"] = "SLACK_BOT_TOKEN=xoxb-test\n";
  EXPECT_EQ(fetch(*bot, file, "f").error(), (AttachmentFetchFailure{Kind::Permanent, std::string(kSlackSenderChanged)}));
}

std::string attachment_line(const chat::RemoteAttachment& a) {
  return std::string(chat::attachment_kind_name(a.kind)) + ":" + a.provider_file_id + ":" + a.filename + ":" +
         a.mime_type.value_or("-") + ":" + (a.declared_size ? std::to_string(*a.declared_size) : "-") + ":" + a.source.dump();
}

TEST(SlackFiles, TheFilesListBecomesAttachmentsAndTheLastProblem) {
  struct Case {
    const char* name;
    json files;
    std::vector<std::string> attachments;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"none", nullptr, {}, std::nullopt},
      {"not a list", json::object(), {}, "Slack supplied invalid file metadata. Send the file again."},
      {"an image", json::array({{{"id", "F1"}, {"name", "a.png"}, {"mimetype", "image/png"}, {"size", 10}}}),
       {R"(image:F1:a.png:image/png:10:{"fileId":"F1"})"}, std::nullopt},
      {"only an id", json::array({{{"id", "F1"}}}), {R"(document:F1:attachment:-:-:{"fileId":"F1"})"}, std::nullopt},
      {"bad ones are skipped, the last problem wins",
       json::array({{{"id", ""}}, {{"id", "F2"}, {"size", -1}}, {{"id", "F3"}, {"subtype", "slack_audio"}, {"mimetype", "audio/webm"}}}),
       {R"(voice:F3:attachment:audio/webm:-:{"fileId":"F3"})"}, "Slack supplied an invalid file size. Send it again."},
      {"kinds by type",
       json::array({{{"id", "V"}, {"name", "v"}, {"mimetype", "video/mp4"}},
                    {{"id", "I"}, {"name", "i"}, {"mimetype", "Image/png"}},
                    {{"id", "E"}, {"name", "e"}, {"mimetype", "image/png"}, {"is_external", true}},
                    {{"id", "A"}, {"name", ""}, {"mimetype", "audio/mpeg"}, {"size", 1.5}}}),
       {R"(unsupported:V:v:video/mp4:-:{"fileId":"V"})", R"(document:I:i:Image/png:-:{"fileId":"I"})",
        R"(unsupported:E:e:image/png:-:{"fileId":"E"})"},
       "Slack supplied an invalid file size. Send it again."},
  };
  for (const Case& c : cases) {
    SlackFiles read = read_slack_files(c.files);
    std::vector<std::string> seen;
    for (const auto& a : read.attachments) seen.push_back(attachment_line(a));
    EXPECT_EQ(seen, c.attachments) << c.name;
    EXPECT_EQ(read.problem, c.problem) << c.name;
  }
  EXPECT_EQ(pending_file_discovery(read_slack_files(json::array({{{"id", "F1"}, {"name", "n"}}, {{"id", "F2"}}})).attachments),
            json({{"fileIds", {"F1", "F2"}}}));
  EXPECT_EQ(pending_file_discovery(read_slack_files(json::array({{{"id", "F1"}, {"mimetype", "text/plain"}}})).attachments),
            std::nullopt);
}

TEST_F(SlackTransportTest, UndescribedFilesAreResolvedOneLookUpAtATime) {
  slack.put_file("F1", {{"name", "a.png"}, {"mimetype", "image/png"}, {"size", 3}});
  slack.put_file("F2", {{"size", 3}});
  auto bot = transport();
  auto discover = [&](json pending) {
    RemoteMessage message = from("U1");
    if (!pending.is_null()) message.discovery_pending = std::move(pending);
    return run_current_thread(bot->discover_attachments(std::move(message), CancelToken{}));
  };
  auto found = discover({{"fileIds", {"F1"}}});
  ASSERT_TRUE(found && *found);
  ASSERT_EQ((*found)->size(), 1u);
  EXPECT_EQ(attachment_line((**found)[0]), R"(image:F1:a.png:image/png:3:{"fileId":"F1"})");
  auto still = discover({{"fileIds", {"F1", "F2"}}});
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "F2 is still without name and type";
  EXPECT_EQ(slack.requests("files.info").size(), 3u);

  const std::string five = "Please send at most five attachments in one request.";
  EXPECT_EQ(discover(nullptr).error().message, "Slack file identities are missing.");
  EXPECT_EQ(discover({{"fileIds", "F1"}}).error().message, "Slack file identities are missing.");
  EXPECT_EQ(discover({{"fileIds", json::array()}}).error().message, five);
  EXPECT_EQ(discover({{"fileIds", {"1", "2", "3", "4", "5", "6"}}}).error().message, five);
  EXPECT_EQ(slack.requests("files.info").size(), 3u);
  EXPECT_EQ(discover({{"fileIds", json::array({"F1", 7})}}).error().message, "Slack file identity is invalid.");
  EXPECT_EQ(slack.requests("files.info").size(), 4u) << "the valid id before it was looked up";
}

}  // namespace
}  // namespace tavrin::channels
