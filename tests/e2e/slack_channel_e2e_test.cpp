// The running program's Slack channel against a loopback stand-in of Slack (Web API over HTTPS, Socket Mode
// over WSS), driven with tavrin-bridge as the settings view and the Messaging view would: the credential
// check, the settings write that starts the adapter, a message admitted before its envelope is
// acknowledged, a desktop prompt posted and acknowledged by its receipt (its echo acknowledged at Slack and
// not admitted), and a post whose answer got lost confirmed from the channel's history.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "e2e/desktop_program.hpp"
#include "e2e/program_database.hpp"
#include "fakes/fake_slack.hpp"
#include "support/eventually.hpp"

namespace tavrin::e2e {
namespace {

using nlohmann::json;

// The stand-in exists before the program starts, so that the program's environment can name it.
struct SlackStandIn {
  test::FakeSlack slack_;
};

class SlackChannelDesktop : protected SlackStandIn, public SignedInDesktopTest {
 protected:
  SlackChannelDesktop() : SignedInDesktopTest("slack-e2e", slack_.environment()) {}

  json call(const std::string& command, const json& args = json::object()) { return bridge({command, args.dump()}); }

  // A desktop prompt into the conversation, mirrored to the chat.
  json submit(const std::string& conversation, const std::string& request_id, const std::string& text) {
    return call("submit_channel_message", {{"conversationId", conversation},
                                           {"requestId", request_id},
                                           {"text", text},
                                           {"acknowledgeMirroring", true}});
  }
  // Marks the submitted turn done.
  void leave_queue(const json& submitted) {
    const std::string turn = submitted["result"]["turn"]["id"];
    Status done = in_program_database(root_, profile(), [&](database::Connection& c) {
      return c.exec("UPDATE channel_turns SET status='completed' WHERE id='" + turn + "'");
    });
    ASSERT_TRUE(done) << done.error().what();
  }
  json conversation_view(const std::string& id) {
    return call("channel_load_conversation", {{"conversationId", id}}).value("result", json::object());
  }
  // "<status> <evidence> <provider id>" of the delivery of `payload` once it has reached `status`, else its last.
  std::string delivery_reaching(const std::string& payload, const std::string& status) {
    std::string seen;
    (void)test::eventually([&] {
      auto read = in_program_database(root_, profile(), [&](database::Connection& c) {
        return c.query_text("SELECT status||' '||COALESCE(evidence,'-')||' '||COALESCE(provider_id,'-') FROM "
                            "channel_deliveries WHERE payload='" + payload + "'");
      });
      seen = read ? *read : read.error().what();
      return seen.starts_with(status + " ");
    });
    return seen;
  }
};

TEST_F(SlackChannelDesktop, MessagesAreAdmittedBeforeTheirAcknowledgementAndPostsAreConfirmed) {
  EXPECT_EQ(call("verify_slack", {{"botToken", " xoxb-test "}, {"appToken", "xapp-test"}})["result"],
            json({{"bot_name", "tavrin"}, {"team_name", "Test Workspace"}}));
  EXPECT_EQ(call("verify_slack", {{"botToken", "xoxb-test"}, {"appToken", "xapp-wrong"}}).value("error", ""),
            "Slack rejected the app token: invalid_auth");

  // Slack holds the message until the adapter connects.
  const std::string envelope = slack_.push_message("C1", "U1", "hi");
  const json written =
      call("write_slack_config", {{"botToken", " xoxb-test "}, {"appToken", "xapp-test\t"}, {"allowedUserId", " U1 "}});
  ASSERT_TRUE(written.value("ok", false)) << written;
  EXPECT_EQ(written["result"], nullptr);
  ASSERT_TRUE(test::eventually([&] { return !slack_.acknowledgements().empty(); })) << "the envelope was never acknowledged";
  EXPECT_EQ(slack_.acknowledgements().front(), envelope);
  EXPECT_EQ(slack_.requests("auth.test").back().header("Authorization"), "Bearer xoxb-test") << "stored trimmed";

  // Acknowledged only once admitted: the message is in the program's store by then.
  const json listed = call("channel_list_conversations").value("result", json::array());
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["platform"], "slack");
  EXPECT_EQ(listed[0]["accountId"], "T1:UBOT");
  EXPECT_EQ(listed[0]["externalId"], "C1");
  const std::string conversation = listed[0]["id"];
  json view = conversation_view(conversation);
  ASSERT_FALSE(view.value("turns", json::array()).empty()) << view;
  EXPECT_EQ(view["turns"][0]["text"], "hi");
  EXPECT_EQ(view["turns"][0]["sender"], "U1");

  const json summary = call("check_channel_integrations_status").value("result", json::object());
  EXPECT_EQ(summary["slack"], json({{"status", "connected"}, {"detail", "Socket Mode configured"}, {"configured", true},
                                    {"files_read", true}}))
      << summary;

  // A desktop prompt goes out through chat.postMessage and is acknowledged by its receipt; Slack's echo of
  // the bot's own post is acknowledged there and admits nothing.
  ASSERT_TRUE(test::eventually([&] { return conversation_view(conversation).value("connected", false); }));
  const json first = submit(conversation, "6f1c2a9e-3b4d-4c5e-8f70-112233445566", "from the desktop");
  ASSERT_TRUE(first.value("ok", false)) << first;
  // A prompt is mirrored once its turn left the queue; no agent runtime runs here, so the turn is taken out
  // of it by hand.
  ASSERT_NO_FATAL_FAILURE(leave_queue(first));
  const std::string sent = delivery_reaching("from the desktop", "acknowledged");
  auto posts = slack_.posts();
  ASSERT_EQ(posts.size(), 1u) << sent;
  EXPECT_EQ(sent, "acknowledged provider_accepted " + slack_.post_timestamps().at(0)) << "the post's receipt";
  EXPECT_EQ(posts[0]["channel"], "C1");
  EXPECT_EQ(posts[0]["text"], "from the desktop");
  EXPECT_EQ(posts[0]["metadata"]["event_type"], "tavrin_channel_delivery");
  EXPECT_TRUE(posts[0]["metadata"]["event_payload"]["delivery_id"].is_string());
  ASSERT_TRUE(test::eventually([&] { return slack_.acknowledgements().size() == 2; })) << "the echo's envelope";

  // A post whose answer got lost: Slack kept it, and the history's metadata confirms it.
  slack_.script("chat.postMessage", {.status = 500, .body = R"({"ok":false,"error":"fatal_error"})"});
  const json second = submit(conversation, "0b6d7e52-9a3c-4f1e-8d2b-aabbccddeeff", "lost answer");
  ASSERT_TRUE(second.value("ok", false)) << second;
  ASSERT_NO_FATAL_FAILURE(leave_queue(second));
  const std::string confirmed = delivery_reaching("lost answer", "acknowledged");
  EXPECT_EQ(confirmed, "acknowledged provider_accepted " + slack_.post_timestamps().at(1)) << "the history's ts of the post";
  posts = slack_.posts();
  ASSERT_EQ(posts.size(), 2u) << "posted once, never again";
  const auto history = slack_.requests("conversations.history");
  ASSERT_FALSE(history.empty());
  EXPECT_NE(history[0].target.find("channel=C1&oldest="), std::string::npos) << history[0].target;
  EXPECT_NE(history[0].target.find("&include_all_metadata=true&limit=100&cursor="), std::string::npos);

  // The echoes admitted nothing: the chat's only remote turn is the user's.
  int remote = 0;
  for (const auto& turn : conversation_view(conversation).value("turns", json::array())) remote += turn.value("origin", "") == "remote";
  EXPECT_EQ(remote, 1);
}

}  // namespace
}  // namespace tavrin::e2e
