#include "channels/conversations/transport.hpp"

namespace tavrin::channels {

Task<AttachmentDiscovery> ChannelTransport::discover_attachments(RemoteMessage /*message*/, CancelToken /*cancel*/) {
  co_return std::optional<std::vector<chat::RemoteAttachment>>{};
}

Task<void> ChannelTransport::show_typing(std::string /*chat*/) { co_return; }

Task<DeliveryConfirmation> ChannelTransport::confirm_delivery(DeliveryConfirmationQuery /*query*/) {
  co_return DeliveryUndetermined{};
}

namespace {

class AttachmentFetchView final : public chat::AttachmentFetchTransport {
 public:
  AttachmentFetchView(std::shared_ptr<ChannelTransport> transport, RemoteMessage message,
                      chat::RemoteAttachment attachment)
      : transport_(std::move(transport)), message_(std::move(message)), attachment_(std::move(attachment)) {}

  Task<chat::SenderCheck> sender_allowed(const nlohmann::json& /*source*/) override {
    InboundCheck check = co_await transport_->check_inbound(message_);
    if (auto* refused = std::get_if<InboundRefused>(&check)) {
      co_return chat::SenderCheck{chat::SenderCheck::Answer::fail, refused->reason};
    }
    if (std::holds_alternative<InboundUnavailable>(check)) co_return chat::SenderCheck{chat::SenderCheck::Answer::stop, {}};
    co_return chat::SenderCheck{};
  }

  Task<std::optional<std::pair<int, std::string>>> fetch_attachment(const nlohmann::json& /*source*/,
                                                                    const chat::AttachmentPreparationJob& /*job*/,
                                                                    const std::filesystem::path& staging,
                                                                    uint64_t /*limit*/, CancelToken cancel) override {
    AttachmentFetch fetched = co_await transport_->fetch_attachment(message_, attachment_, staging, cancel);
    if (fetched) co_return std::nullopt;
    using Kind = AttachmentFetchFailure::Kind;
    const AttachmentFetchFailure& failure = fetched.error();
    const bool told = failure.kind == Kind::RetryAfterWait || failure.kind == Kind::Transient || failure.kind == Kind::Permanent;
    co_return std::pair<int, std::string>{static_cast<int>(failure.kind), told ? failure.message : std::string()};
  }

 private:
  const std::shared_ptr<ChannelTransport> transport_;
  const RemoteMessage message_;
  const chat::RemoteAttachment attachment_;
};

}  // namespace

std::shared_ptr<chat::AttachmentFetchTransport> attachment_fetch_view(std::shared_ptr<ChannelTransport> transport,
                                                                      RemoteMessage message,
                                                                      chat::RemoteAttachment attachment) {
  return std::make_shared<AttachmentFetchView>(std::move(transport), std::move(message), std::move(attachment));
}

std::string registration_key(std::string_view platform, std::string_view account_id) {
  std::string key;
  key.reserve(platform.size() + 1 + account_id.size());
  key.append(platform).append(":").append(account_id);
  return key;
}

}  // namespace tavrin::channels
