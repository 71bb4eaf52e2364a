// The Messaging view's conversation commands over tavrin-bridge in the running program: a fresh profile
// lists nothing and reports empty storage; a conversation an adapter admitted (written straight into the
// program's database) loads with its queued turn, refuses a desktop prompt while no adapter serves it,
// has its turn cancelled and its read marker moved; and a desktop prompt into a chat the Telegram adapter
// serves.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channels/store/admission.hpp"
#include "e2e/desktop_program.hpp"
#include "e2e/program_database.hpp"
#include "fakes/fake_telegram.hpp"
#include "support/eventually.hpp"

namespace tavrin::e2e {
namespace {

using nlohmann::json;

class DesktopChannelConversations : public SignedInDesktopTest {
 protected:
  DesktopChannelConversations() : SignedInDesktopTest("channel-conversations-e2e") {}

  json call(const std::string& command, const json& args = json::object()) { return bridge({command, args.dump()}); }
  static json result(const json& answer) { return answer.value("ok", false) ? answer.value("result", json()) : json(); }
  // Answered null, as the commands that only change something do.
  static bool done(const json& answer) { return answer.value("ok", false) && answer.value("result", json(1)).is_null(); }
  static std::string error(const json& answer) {
    return answer.value("ok", true) ? "" : answer.value("error", json("")).get<std::string>();
  }

  // What a Telegram adapter's admission of "hello" from chat 42 leaves in the program's database.
  std::string admit_into_program() {
    channels::InboundAdmission request{
        .conversation = {.platform = "telegram", .account_id = "123", .external_id = "42", .display_name = "Ann"},
        .message = {.sender_id = "42", .source_message_id = "m1", .text = "hello"},
        .message_limit = 4096,
        .length_unit = channels::MessageLengthUnit::Utf16CodeUnits,
        .now = 1'700'000'000'000};
    auto admitted = in_program_database(root_, profile(), [&](database::Connection& c) {
      return channels::record_inbound_admission(c, request);
    });
    EXPECT_TRUE(admitted && admitted->conversation_id) << (admitted ? "no conversation" : admitted.error().what());
    return admitted && admitted->conversation_id ? *admitted->conversation_id : "";
  }
};

TEST_F(DesktopChannelConversations, CommandsAnswerOverTheBridge) {
  const json fresh = call("channel_list_conversations");
  EXPECT_EQ(fresh.value("result", json()), json::array()) << fresh;
  EXPECT_EQ(result(call("channel_attachment_storage", {{"conversationId", "x"}})).dump(),
            R"({"cleanupRequired":false,"conversationBytes":0,"limitBytes":2147483648,"usedBytes":0})");
  EXPECT_TRUE(done(call("retry_channel_attachment_cleanup")));

  const std::string conversation = admit_into_program();
  ASSERT_FALSE(conversation.empty());
  const json listed = result(call("channel_list_conversations"));
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["id"], conversation);
  EXPECT_EQ(listed[0]["connected"], false);

  const json view = result(call("channel_load_conversation", {{"conversationId", conversation}}));
  ASSERT_EQ(view["turns"].size(), 1u) << view;
  EXPECT_EQ(view["turns"][0]["status"], "queued");
  EXPECT_EQ(view["connected"], false);
  EXPECT_TRUE(view["draft"].is_null());

  const json prompt = {{"conversationId", conversation},
                       {"requestId", "6f1c2a9e-3b4d-4c5e-8f70-112233445566"},
                       {"text", "from the desktop"},
                       {"acknowledgeMirroring", true}};
  EXPECT_EQ(error(call("submit_channel_message", prompt)), "Reconnect this channel before sending.");
  EXPECT_EQ(error(call("submit_channel_message", {{"conversationId", conversation}, {"requestId", "abc"}, {"text", "x"}})),
            "The submission ID is invalid");

  const std::string turn = view["turns"][0]["id"];
  EXPECT_TRUE(done(call("cancel_channel_turn", {{"turnId", turn}})));
  EXPECT_EQ(result(call("channel_load_conversation", {{"conversationId", conversation}}))["turns"][0]["status"],
            "cancelled");

  EXPECT_TRUE(done(call("channel_mark_read", {{"conversationId", conversation}, {"revision", 1000}})));
  const json marked = result(call("channel_list_conversations"))[0];
  EXPECT_EQ(marked["lastReadRevision"], marked["contentRevision"]);

  EXPECT_EQ(result(call("clear_channel_attachments", {{"conversationId", conversation}}))["conversationBytes"], 0);
  // An unknown delivery is refused with the database call's no-row failure.
  for (const std::string& refused : {error(call("retry_channel_delivery", {{"deliveryId", "nope"}})),
                                     error(call("resolve_channel_delivery", {{"deliveryId", "nope"}, {"resolution", "skip"}}))}) {
    EXPECT_EQ(refused, "app sqlite call: Error(\"Query returned no rows\")");
  }
}

// A desktop prompt into a Telegram chat the adapter admitted, against a loopback stand-in of the Bot API:
// queued once per request id with its prompt delivery, loaded while the adapter serves the chat, marked read,
// and, once its send is uncertain, refused a retry but re-sent at the user's word.
// The stand-in exists before the program starts, so that the program's environment can name it.
struct TelegramStandIn {
  test::FakeTelegram telegram_;
};

class DesktopPromptOverTelegram : protected TelegramStandIn, public SignedInDesktopTest {
 protected:
  DesktopPromptOverTelegram() : SignedInDesktopTest("channel-prompt-e2e", telegram_.environment()) {}

  json call(const std::string& command, const json& args = json::object()) { return bridge({command, args.dump()}); }
};

TEST_F(DesktopPromptOverTelegram, OneRequestIdQueuesOneTurnAndAnUncertainPromptIsResentOnlyAtTheUsersWord) {
  ASSERT_TRUE(call("write_telegram_config", {{"botToken", "123:abc"}, {"chatId", "42"}}).value("ok", false));
  telegram_.push_message(42, "hi");
  json listed;
  ASSERT_TRUE(test::eventually([&] {
    listed = call("channel_list_conversations").value("result", json::array());
    return listed.size() == 1 && listed[0].value("connected", false);
  })) << listed;
  const std::string conversation = listed[0]["id"];

  const json prompt = {{"conversationId", conversation},
                       {"requestId", "6f1c2a9e-3b4d-4c5e-8f70-112233445566"},
                       {"text", "from the desktop"},
                       {"acknowledgeMirroring", true}};
  const json first = call("submit_channel_message", prompt);
  ASSERT_TRUE(first.value("ok", false)) << first;
  EXPECT_EQ(first["result"]["duplicate"], false);
  const json second = call("submit_channel_message", prompt);
  ASSERT_TRUE(second.value("ok", false)) << second;
  EXPECT_EQ(second["result"]["duplicate"], true);
  EXPECT_EQ(second["result"]["turn"]["id"], first["result"]["turn"]["id"]);

  const json view = call("channel_load_conversation", {{"conversationId", conversation}});
  ASSERT_TRUE(view.value("ok", false)) << view;
  int prompts = 0;
  for (const auto& delivery : view["result"]["deliveries"]) prompts += delivery["kind"] == "prompt";
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(view["result"]["connected"], true);

  EXPECT_TRUE(call("channel_mark_read", {{"conversationId", conversation}, {"revision", 1000}}).value("ok", false));

  // A send whose acknowledgement never came is re-sent only at the user's word.
  const std::string delivery = view["result"]["deliveries"][0]["id"];
  Status uncertain = in_program_database(root_, profile(), [&](database::Connection& c) {
    return c.exec("UPDATE channel_deliveries SET status='unknown',error='Send acknowledgement was interrupted' "
                  "WHERE id='" + delivery + "'");
  });
  ASSERT_TRUE(uncertain) << uncertain.error().what();
  EXPECT_EQ(call("retry_channel_delivery", {{"deliveryId", delivery}}).value("error", json("")),
            "app sqlite call: Error(\"an uncertain send needs reconciliation or explicit duplicate-risk "
            "acknowledgement\")");
  const json resent = call("resolve_channel_delivery", {{"deliveryId", delivery}, {"resolution", "resend"}});
  ASSERT_TRUE(resent.value("ok", false)) << resent;
  EXPECT_EQ(resent["result"]["evidence"], "user-authorized-resend");
  EXPECT_TRUE(resent["result"]["error"].is_null());

  const json cancelled = call("cancel_channel_turn", {{"turnId", first["result"]["turn"]["id"]}});
  EXPECT_TRUE(cancelled.value("ok", false)) << cancelled;
}

}  // namespace
}  // namespace tavrin::e2e
