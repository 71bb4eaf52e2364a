// Inbound admission as the adapters call it: the connection and the inbound check first, what is dropped
// without a transaction, echoes of the app's own sends, and the published change of what was stored.
#include "channels/conversations/admission.hpp"

#include <gtest/gtest.h>

#include "conversation_fixture.hpp"

namespace tavrin::channels {
namespace {

using testing::ConversationTest;
using testing::FakeChannelTransport;

class ConversationAdmissionTest : public ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    register_services();
    transport_ = std::make_shared<FakeChannelTransport>();
    handle_ = registered(transport_);
    ASSERT_TRUE(handle_);
  }
  Result<AdmissionOutcome> admit_now(RemoteMessage message) {
    message.conversation_key = message.conversation_key.empty() ? "chat-1" : message.conversation_key;
    return run_current_thread(admit_inbound_message(app(), handle_, std::move(message)));
  }

  std::shared_ptr<FakeChannelTransport> transport_;
  AdapterHandlePtr handle_;
};

TEST_F(ConversationAdmissionTest, WhatNeedsNoTransactionIsDroppedOrRefusedBeforeTheStore) {
  struct Case {
    const char* name;
    RemoteMessage message;
    std::function<InboundCheck(const RemoteMessage&)> inbound;
    std::optional<AdmissionOutcome> outcome;  // none: a failure with `error`
    std::string error;
  };
  auto allowed = [](const RemoteMessage&) -> InboundCheck { return InboundAllowed{}; };
  RemoteMessage long_key = text_message("k", "hi");
  long_key.conversation_key = std::string(1025, 'k');
  RemoteMessage longest_key = text_message("k2", "hi");
  longest_key.conversation_key = std::string(1024, 'k');
  RemoteMessage blank_refused = text_message("b2", " \n\u3000");
  blank_refused.refusal = "Send at most five files in one request.";
  const Case cases[] = {
      {"refused by the adapter", text_message("r", "hi"), [](const RemoteMessage&) -> InboundCheck { return InboundRefused{"gone"}; },
       AdmissionOutcome::Ignored, ""},
      {"adapter cannot decide", text_message("u", "hi"),
       [](const RemoteMessage&) -> InboundCheck { return InboundUnavailable{"Messaging settings are temporarily unavailable."}; },
       std::nullopt, "Messaging settings are temporarily unavailable."},
      {"no source id", text_message("", "hi"), allowed, AdmissionOutcome::Ignored, ""},
      {"chat id over 1024 bytes", long_key, allowed, AdmissionOutcome::Ignored, ""},
      {"chat id of 1024 bytes", longest_key, allowed, AdmissionOutcome::Admitted, ""},
      {"only white space", text_message("b", " \n\u3000"), allowed, AdmissionOutcome::Ignored, ""},
      {"white space with a refusal", blank_refused, allowed, AdmissionOutcome::Refused, ""},
  };
  for (const Case& c : cases) {
    transport_->inbound = c.inbound;
    auto admitted = admit_now(c.message);
    if (c.outcome) {
      ASSERT_TRUE(admitted) << c.name << ": " << admitted.error().what();
      EXPECT_EQ(*admitted, *c.outcome) << c.name;
    } else {
      ASSERT_FALSE(admitted) << c.name;
      EXPECT_EQ(admitted.error().what(), c.error) << c.name;
    }
  }
  EXPECT_EQ(value("SELECT count(*) FROM channel_turns WHERE submission_key IN ('r','u','','k','b')"), "0");
}

TEST_F(ConversationAdmissionTest, AConnectionThatEndsBeforeOrDuringTheCheckFails) {
  transport_->during_check = [this] { handle_->registration()->cancellation.cancel(); };
  auto during = admit_now(text_message("d", "hi"));
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().what(), kConnectionChanged);
  auto after = admit_now(text_message("a", "hi"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().what(), kConnectionNoLongerActive);
  EXPECT_EQ(value("SELECT count(*) FROM channel_turns"), "0");
}

TEST_F(ConversationAdmissionTest, AnAdmittedMessageIsPublishedAndWakesTheWorkers) {
  SharedConversationService running = service();
  (void)run_current_thread(running->wake.wait());  // the registration's own wake-up

  ASSERT_EQ(admit_now(text_message("m1", "hello")), AdmissionOutcome::Admitted);
  const std::string id = value("SELECT id FROM channel_conversations");
  EXPECT_EQ(events_for(id), 1u);
  EXPECT_TRUE(run_current_thread(with_timeout(running->wake.wait(), std::chrono::seconds(5))));
  EXPECT_EQ(admit_now(text_message("m1", "hello")), AdmissionOutcome::Duplicate);
  EXPECT_EQ(admit_now(text_message("m1", "changed")), AdmissionOutcome::Conflict);

  // The platform shows the app its own send: dropped as an echo.
  add_deliveries(id, {{"reply", "wire-1"}});
  EXPECT_EQ(admit_now(text_message("wire-1", "reply")), AdmissionOutcome::Ignored);
  EXPECT_EQ(value("SELECT count(*) FROM channel_turns WHERE submission_key='wire-1'"), "0");
}

TEST_F(ConversationAdmissionTest, MediaIsRefusedWhileAttachmentStorageNeedsCleanup) {
  SharedConversationService running = service();
  running->attachment_storage_problem.with([](auto& problem) { problem = std::string(kStorageCleanupNotice); });
  RemoteMessage photo = text_message("p1", "look");
  photo.attachments.push_back(file("f1"));
  EXPECT_EQ(admit_now(photo), AdmissionOutcome::Refused);
  EXPECT_EQ(admit_now(text_message("t1", "plain text")), AdmissionOutcome::Admitted);
  EXPECT_EQ(value("SELECT count(*) FROM channel_turns WHERE input_kind='admission_notice'"), "1");
}

}  // namespace
}  // namespace tavrin::channels
