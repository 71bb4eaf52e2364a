// The interface's defaults, and the preparation run's view of a transport.
#include "channels/conversations/transport.hpp"

#include <gtest/gtest.h>

#include "conversation_fixture.hpp"

namespace tavrin::channels {
namespace {

using testing::FakeChannelTransport;
using Kind = AttachmentFetchFailure::Kind;

TEST(ChannelTransportDefaults, NoListNoTypingAndUndetermined) {
  FakeChannelTransport transport;
  AttachmentDiscovery discovered = run_current_thread(transport.discover_attachments({}, CancelToken{}));
  ASSERT_TRUE(discovered);
  EXPECT_FALSE(discovered->has_value());
  run_current_thread(transport.show_typing("chat"));
  DeliveryConfirmation confirmed = run_current_thread(transport.confirm_delivery({}));
  EXPECT_TRUE(std::holds_alternative<DeliveryUndetermined>(confirmed));
}

class FetchingTransport : public FakeChannelTransport {
 public:
  std::optional<AttachmentFetchFailure> failure;
  std::string asked;  // message and file of the last fetch
  Task<AttachmentFetch> fetch_attachment(RemoteMessage message, chat::RemoteAttachment attachment, std::filesystem::path,
                                         CancelToken) override {
    asked = message.source_message_id + "/" + attachment.provider_file_id;
    if (failure) co_return std::unexpected(*failure);
    co_return AttachmentFetch{};
  }
};

TEST(AttachmentFetchView, AnswersForTheClaimedAttachmentInThePreparationRunsTerms) {
  auto transport = std::make_shared<FetchingTransport>();
  RemoteMessage message{.conversation_key = "c", .sender_id = "ann", .source_message_id = "m", .text = "x"};
  chat::RemoteAttachment attachment{.provider_file_id = "f1", .filename = "a.jpg", .kind = chat::AttachmentKind::image};
  auto view = attachment_fetch_view(transport, message, attachment);
  const nlohmann::json source = nlohmann::json::object();  // the claim, not the run's document, names the file

  using Answer = chat::SenderCheck::Answer;
  struct CheckCase {
    InboundCheck check;
    Answer answer;
    std::string text;
  };
  for (const CheckCase& c : {CheckCase{InboundAllowed{}, Answer::allowed, ""},
                             CheckCase{InboundRefused{"The WhatsApp account changed."}, Answer::fail,
                                       "The WhatsApp account changed."},
                             CheckCase{InboundUnavailable{"later"}, Answer::stop, ""}}) {
    transport->inbound = [&](const RemoteMessage& asked) {
      EXPECT_EQ(asked.source_message_id, "m");
      return c.check;
    };
    chat::SenderCheck answered = run_current_thread(view->sender_allowed(source));
    EXPECT_EQ(answered.answer, c.answer);
    EXPECT_EQ(answered.message, c.text);
  }

  chat::AttachmentPreparationJob job;
  auto fetch = [&] { return run_current_thread(view->fetch_attachment(source, job, "/nowhere", 10, CancelToken{})); };
  EXPECT_EQ(fetch(), std::nullopt);
  EXPECT_EQ(transport->asked, "m/f1");
  struct FetchCase {
    Kind kind;
    int code;
    std::string text;
  };
  for (const FetchCase& c : {FetchCase{Kind::Unreachable, 0, ""}, FetchCase{Kind::RetryAfterWait, 1, "wait"},
                             FetchCase{Kind::Transient, 2, "wait"}, FetchCase{Kind::Permanent, 3, "wait"},
                             FetchCase{Kind::TooLarge, 4, ""}, FetchCase{Kind::Cancelled, 5, ""}}) {
    transport->failure = AttachmentFetchFailure{c.kind, "wait"};
    EXPECT_EQ(fetch(), (std::pair<int, std::string>{c.code, c.text})) << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace tavrin::channels
