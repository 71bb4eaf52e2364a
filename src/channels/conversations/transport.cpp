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

class AttachmentFetchView : public chat::AttachmentFetchTransport {
 public:
  explicit AttachmentFetchView(std::shared_ptr<ChannelTransport> transport) : transport_(std::move(transport)) {}

  Task<chat::SenderCheck> sender_allowed(const nlohmann::json& source) override {
    Result<AttachmentSource> read = parse_attachment_source(source.dump());
    if (!read) co_return chat::SenderCheck{chat::SenderCheck::Answer::fail, "The attachment metadata is invalid."};
    InboundCheck check = co_await transport_->check_inbound(std::move(read->message));
    if (auto* refused = std::get_if<InboundRefused>(&check)) {
      co_return chat::SenderCheck{chat::SenderCheck::Answer::fail, refused->reason};
    }
    if (std::holds_alternative<InboundUnavailable>(check)) co_return chat::SenderCheck{chat::SenderCheck::Answer::stop, ""};
    co_return chat::SenderCheck{};
  }

  Task<std::optional<std::pair<int, std::string>>> fetch_attachment(const nlohmann::json& source,
                                                                    const chat::AttachmentPreparationJob& /*job*/,
                                                                    const std::filesystem::path& staging,
                                                                    uint64_t /*limit*/, CancelToken cancel) override {
    Result<AttachmentSource> read = parse_attachment_source(source.dump());
    if (!read) co_return std::pair<int, std::string>{3, "The attachment metadata is invalid."};
    AttachmentFetch fetched =
        co_await transport_->fetch_attachment(std::move(read->message), std::move(read->attachment), staging, cancel);
    if (fetched) co_return std::nullopt;
    using Kind = AttachmentFetchFailure::Kind;
    static constexpr int kCodes[] = {0, 2, 2, 3, 4, 5};  // by Kind
    const AttachmentFetchFailure& failure = fetched.error();
    const int code = kCodes[static_cast<std::size_t>(failure.kind)];
    co_return std::pair<int, std::string>{code, failure.kind == Kind::Unreachable ? std::string() : failure.message};
  }

 private:
  const std::shared_ptr<ChannelTransport> transport_;
};

}  // namespace

std::shared_ptr<chat::AttachmentFetchTransport> attachment_fetch_view(std::shared_ptr<ChannelTransport> transport) {
  return std::make_shared<AttachmentFetchView>(std::move(transport));
}

std::string registration_key(std::string_view platform, std::string_view account_id) {
  std::string key;
  key.reserve(platform.size() + 1 + account_id.size());
  key.append(platform).append(":").append(account_id);
  return key;
}

}  // namespace tavrin::channels
