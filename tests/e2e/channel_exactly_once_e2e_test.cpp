// A reply reaches a messaging chat exactly once across a crash of the running program: the program is
// killed outright while the peer (the Telegram Bot API stand-in, then the fake WhatsApp sidecar) holds the
// send unanswered; after the restart the send is uncertain, nothing goes out again on its own, a plain retry
// is refused and only the user's word sends it once more. The sends are refusal notices, which the admission
// sends at a limited rate: a second refusal soon after the first gets none.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/desktop_program.hpp"
#include "e2e/program_database.hpp"
#include "fakes/fake_telegram.hpp"
#include "fakes/fake_whatsapp_sidecar.hpp"
#include "support/eventually.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kProgramEnd = std::chrono::seconds(30);
// The refusal as the database call reports it, which the command passes on.
const std::string kDuplicateRisk =
    "app sqlite call: Error(\"an uncertain send needs reconciliation or explicit duplicate-risk acknowledgement\")";

// What the tests share: the program killed and started again, the one conversation's deliveries, the
// store's refusal count of the chat, and the user's two answers to an uncertain send.
class CrashedSendDrive : public SignedInDesktopTest {
 protected:
  using SignedInDesktopTest::SignedInDesktopTest;

  json call(const std::string& command, const json& args = json::object()) { return bridge({command, args.dump()}); }

  void kill_and_restart() {
    ASSERT_TRUE(desktop_->kill(SIGKILL));
    ASSERT_TRUE(desktop_->wait_for(kProgramEnd).has_value());
    desktop_.reset();
    err_ = root_ / "desktop-after-crash.err";
    auto child = start_desktop_program(root_, env_, err_);
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  }

  // The deliveries of the only conversation (none while there is none).
  json deliveries() {
    const json listed = call("channel_list_conversations").value("result", json::array());
    if (listed.size() != 1) return json::array();
    const json view = call("channel_load_conversation", {{"conversationId", listed[0]["id"]}});
    return view.value("result", json::object()).value("deliveries", json::array());
  }
  // The one delivery, once it has this status.
  json delivery_when(const std::string& status) {
    json found;
    const bool reached = test::eventually(
        [&] {
          const json all = deliveries();
          if (all.size() != 1) return false;
          found = all[0];
          return found.value("status", "") == status;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(reached) << "no delivery became " << status << ": " << found.dump();
    return found;
  }

  std::int64_t refusals() {
    auto count = in_program_database(root_, profile(), [](database::Connection& c) -> Result<std::int64_t> {
      auto text = c.query_text("SELECT CAST(COALESCE(SUM(refusal_count),0) AS TEXT) FROM channel_admission_notices");
      if (!text) return std::unexpected(text.error());
      return std::stoll(*text);
    });
    return count.value_or(-1);
  }

  // Uncertain after the crash: a retry is refused, the user's resend is taken.
  void refuse_the_retry_and_resend(const json& uncertain) {
    EXPECT_EQ(uncertain["error"], "Send acknowledgement was interrupted") << uncertain.dump();
    // The restarted program connects the channel again on its own time; until then a retry is refused for
    // that, before the delivery is looked at.
    json retried;
    EXPECT_TRUE(test::eventually([&] {
      retried = call("retry_channel_delivery", {{"deliveryId", uncertain["id"]}});
      return retried.value("error", json("")) != "Reconnect this channel first.";
    })) << "the channel never connected again";
    EXPECT_EQ(retried.value("error", json("")), kDuplicateRisk) << retried.dump();
    const json resent = call("resolve_channel_delivery", {{"deliveryId", uncertain["id"]}, {"resolution", "resend"}});
    ASSERT_TRUE(resent.value("ok", false)) << resent.dump();
    EXPECT_EQ(resent["result"]["evidence"], "user-authorized-resend");
  }
};

struct CrashTelegramStandIn {
  test::FakeTelegram telegram_;
};

class TelegramSendAcrossACrash : protected CrashTelegramStandIn, public CrashedSendDrive {
 protected:
  TelegramSendAcrossACrash() : CrashedSendDrive("telegram-crash-e2e", telegram_.environment()) {}
};

TEST_F(TelegramSendAcrossACrash, AHeldNoticeIsUncertainAfterAKillGoesAgainOnlyAtTheUsersWordAndLaterRefusalsGetNone) {
  ASSERT_TRUE(call("write_telegram_config", {{"botToken", "123:abc"}, {"chatId", "42"}}).value("ok", false));
  std::shared_ptr<test::FakeGate> held = telegram_.hold_next_send();
  telegram_.push_message(42, std::string(9000, 'a'));  // a text over 8 KB is refused with a notice
  ASSERT_TRUE(test::eventually([&] { return telegram_.sent_messages().size() == 1; })) << "the notice never left";
  const json notice = telegram_.sent_messages()[0];
  EXPECT_EQ(notice, json({{"chat_id", "42"},
                          {"text", "🤖 I couldn't accept this request. The caption exceeds 8 KB. Shorten it and send "
                                   "it again."}}));
  telegram_.push_message(42, std::string(9001, 'b'));
  ASSERT_TRUE(test::eventually([&] { return refusals() == 2; })) << refusals();

  ASSERT_NO_FATAL_FAILURE(kill_and_restart());
  held->open();  // the answer meets a closed connection
  const json uncertain = delivery_when("unknown");
  EXPECT_EQ(telegram_.sent_messages().size(), 1u);
  ASSERT_NO_FATAL_FAILURE(refuse_the_retry_and_resend(uncertain));

  const json acknowledged = delivery_when("acknowledged");
  EXPECT_EQ(acknowledged["id"], uncertain["id"]);
  EXPECT_EQ(acknowledged["wireId"], uncertain["wireId"]);
  const std::vector<json> sent = telegram_.sent_messages();
  ASSERT_EQ(sent.size(), 2u) << json(sent).dump();
  EXPECT_EQ(sent[1], notice);

  // Within five minutes of the last notice a further refusal is only recorded.
  telegram_.push_message(42, std::string(9002, 'c'));
  ASSERT_TRUE(test::eventually([&] { return refusals() == 3; })) << refusals();
  EXPECT_EQ(telegram_.sent_messages().size(), 2u);
  EXPECT_EQ(deliveries().size(), 1u);
}

constexpr const char* kOwnChat = "15550102030@s.whatsapp.net";
const std::string kViewOnceNotice =
    "🤖 I couldn't accept this request. View-once attachments are not supported. Send a regular attachment if you "
    "want Tavrin to read it.";

class WhatsAppSendAcrossACrash : public CrashedSendDrive {
 protected:
  WhatsAppSendAcrossACrash() : CrashedSendDrive("whatsapp-crash-e2e", test::fake_whatsapp_sidecar_environment("wa-crash")) {}
  void SetUp() override {
    fs::remove(control_file());
    CrashedSendDrive::SetUp();
  }
  void TearDown() override {
    CrashedSendDrive::TearDown();
    fs::remove(control_file());
  }
  fs::path control_file() const { return test::fake_whatsapp_sidecar_environment("wa-crash").at("TAVRIN_FAKE_WHATSAPP_CONTROL"); }

  // A view-once photo the owner put in the own chat: refused, as nothing of it may be kept.
  static json view_once(const std::string& id) {
    return {{"do", "message"}, {"id", id}, {"chat", kOwnChat}, {"sender", kOwnChat}, {"fromMe", true},
            {"timestamp", 1767000000},
            {"message", {{"viewOnceMessage", {{"message", {{"imageMessage", {{"caption", "look"}}}}}}}}}};
  }
};

TEST_F(WhatsAppSendAcrossACrash, AHeldNoticeIsUncertainAfterAKillIsResentUnderItsWireIdAtTheUsersWordAndLaterRefusalsGetNone) {
  ASSERT_TRUE(call("write_whatsapp_config", {{"mode", "self-chat"}, {"allowed", json::array()}}).value("ok", false));
  {
    test::FakeWhatsAppControl first;
    ASSERT_TRUE(first.connect(control_file()));
    first.send({{"do", "pair"}, {"phone", "15550102030:4@s.whatsapp.net"}, {"lid", "777:4@lid"}});
    ASSERT_TRUE(test::eventually([&] { return call("whatsapp_pairing_state")["result"]["paired"] == true; }));
    first.send({{"do", "hold_sends"}});
    first.send(view_once("IN1"));
    ASSERT_TRUE(test::eventually([&] { return first.requests("send").size() == 1; })) << "the notice never left";
    const json send = first.requests("send")[0];
    EXPECT_EQ(send["text"], kViewOnceNotice);
    EXPECT_EQ(send["to"], kOwnChat) << send.dump();
    const json sending = deliveries().at(0);
    EXPECT_EQ(send["messageId"], sending["wireId"]) << sending.dump();
    first.send(view_once("IN2"));
    ASSERT_TRUE(test::eventually([&] { return refusals() == 2; })) << refusals();
    EXPECT_EQ(first.requests("send").size(), 1u);

    fs::remove(control_file());
    ASSERT_NO_FATAL_FAILURE(kill_and_restart());
  }

  test::FakeWhatsAppControl again;
  ASSERT_TRUE(again.connect(control_file()));
  const json uncertain = delivery_when("unknown");
  EXPECT_TRUE(again.requests("send").empty());
  ASSERT_NO_FATAL_FAILURE(refuse_the_retry_and_resend(uncertain));
  const json acknowledged = delivery_when("acknowledged");
  EXPECT_EQ(acknowledged["id"], uncertain["id"]);
  const std::vector<json> resent = again.requests("send");
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0]["messageId"], uncertain["wireId"]);
  EXPECT_EQ(resent[0]["text"], kViewOnceNotice);

  again.send(view_once("IN3"));
  ASSERT_TRUE(test::eventually([&] { return refusals() == 3; })) << refusals();
  EXPECT_EQ(again.requests("send").size(), 1u);
}

}  // namespace
}  // namespace tavrin::e2e
