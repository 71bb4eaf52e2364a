// The one interface through which the conversation machinery reaches a messaging platform. Every adapter
// (WhatsApp, Telegram, Slack, Discord) implements it once per connected account and hands it over when
// it registers; callers never keep a transport of their own but look up the live registration of a
// conversation's account each time (find_live_registration), so a stopping adapter gets no new work.
//
// Operations never fail as errors: refusal, unavailability and uncertainty are among their answers.
// Every operation may run concurrently with every other, on any runtime thread.
//
//   auto registration = find_live_registration(*service, conversation);
//   if (!registration) co_return;  // not connected
//   ChannelSendResult sent = co_await registration->transport->send(delivery_send_request(delivery));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channels/inbound/remote_message.hpp"
#include "channels/store/deliveries.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels {

class ConversationService;
struct AdapterRegistration;

// What `identity` answers; platform and account id form the registration key "platform:account".
struct ChannelIdentity {
  std::string platform;
  std::string account_id;
  std::string self_address;  // for display only
  friend bool operator==(const ChannelIdentity&, const ChannelIdentity&) = default;
};

// The largest length of one outgoing message, counted in `unit` (codes 0, 1, 2 where passed as numbers).
struct MessageLimit {
  std::uint64_t limit = 0;
  MessageLengthUnit unit = MessageLengthUnit::Characters;
  friend bool operator==(const MessageLimit&, const MessageLimit&) = default;
};

// The inbound check's answer.
struct InboundRefused {
  std::string reason;
};
struct InboundUnavailable {
  std::string message;
};
struct InboundAllowed {};
using InboundCheck = std::variant<InboundRefused, InboundUnavailable, InboundAllowed>;

// One delivery as sent: delivery id, destination chat, text, optional wire id (delivery_send_request
// builds it from the row).
using OutboundChannelMessage = DeliverySendRequest;
// Accepted, Rejected, Uncertain (SendUnknown) or NotDispatched.
using ChannelSendResult = TransportSendResult;

struct DeliveryConfirmationQuery {
  std::optional<std::int64_t> last_dispatched_at;  // epoch ms
  OutboundChannelMessage message;
  std::optional<std::string> provider_id;
};

struct DeliveryConfirmed {
  std::string provider_id;
  std::string evidence;
};
struct DeliveryNotSent {};       // the history proves the message never arrived
struct DeliveryUndetermined {};  // an adapter without a history lookup always answers this
using DeliveryConfirmation = std::variant<DeliveryConfirmed, DeliveryNotSent, DeliveryUndetermined>;

// Why an attachment (or an attachment list) could not be had; the kind tells the caller whether and
// when to try again. Kinds 1, 2 and 3 carry user-facing texts.
struct AttachmentFetchFailure {
  enum class Kind : std::uint8_t { Unreachable, RetryAfterWait, Transient, Permanent, TooLarge, Cancelled };
  Kind kind = Kind::Unreachable;
  std::string message;  // empty for TooLarge and Cancelled
  friend bool operator==(const AttachmentFetchFailure&, const AttachmentFetchFailure&) = default;
};

using AttachmentFetch = std::expected<void, AttachmentFetchFailure>;
// No list: not available yet.
using AttachmentDiscovery = std::expected<std::optional<std::vector<chat::RemoteAttachment>>, AttachmentFetchFailure>;

// The attachment size limit: a file of exactly this size passes.
inline constexpr std::uint64_t kChannelAttachmentMaxBytes = 10485760;

class ChannelTransport {
 public:
  virtual ~ChannelTransport() = default;

  // Immediate operations: they answer at once and never wait or call back into the service.
  virtual ChannelIdentity identity() = 0;
  virtual MessageLimit message_limit() = 0;
  // A fresh id to put on the next message, or none when the platform takes no caller-chosen id.
  virtual std::optional<std::string> next_wire_id() = 0;

  virtual Task<InboundCheck> check_inbound(RemoteMessage message) = 0;
  // None while the chat (a conversation's external id) is still a permitted destination, else the refusal.
  virtual Task<std::optional<std::string>> check_chat_authorization(std::string chat) = 0;
  virtual Task<ChannelSendResult> send(OutboundChannelMessage message) = 0;
  // Writes the attachment to `destination`; a declared size over the limit is TooLarge before any transfer.
  virtual Task<AttachmentFetch> fetch_attachment(RemoteMessage message, chat::RemoteAttachment attachment,
                                                 std::filesystem::path destination, CancelToken cancel) = 0;

  // With defaults: no list, no typing indication, Undetermined.
  virtual Task<AttachmentDiscovery> discover_attachments(RemoteMessage message, CancelToken cancel);
  virtual Task<void> show_typing(std::string chat);
  virtual Task<DeliveryConfirmation> confirm_delivery(DeliveryConfirmationQuery query);
};

// The attachment preparation run's view of a transport (the run lives below this library) for one claimed
// attachment of `message`: the message's inbound check as the run's sender check (Refused fails with the
// reason, Unavailable stops for later) and a fetch failure as the run's outcome code of its kind
// (Unreachable 0, RetryAfterWait 1, Transient 2, Permanent 3, TooLarge 4, Cancelled 5), with the text only
// of kinds 1 to 3, the ones the user is told.
std::shared_ptr<chat::AttachmentFetchTransport> attachment_fetch_view(std::shared_ptr<ChannelTransport> transport,
                                                                      RemoteMessage message,
                                                                      chat::RemoteAttachment attachment);

// "platform:account".
std::string registration_key(std::string_view platform, std::string_view account_id);

// The account's registration when it is there and its token is not cancelled; else null.
std::shared_ptr<AdapterRegistration> find_live_registration(const ConversationService& service,
                                                            const ChannelConversationRecord& conversation);
std::shared_ptr<AdapterRegistration> find_live_registration(const ConversationService& service,
                                                            std::string_view platform, std::string_view account_id);

}  // namespace tavrin::channels
