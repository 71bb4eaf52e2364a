#include "channels/conversations/transport.hpp"

namespace tavrin::channels {

Task<AttachmentDiscovery> ChannelTransport::discover_attachments(RemoteMessage /*message*/, CancelToken /*cancel*/) {
  co_return std::optional<std::vector<chat::RemoteAttachment>>{};
}

Task<void> ChannelTransport::show_typing(std::string /*chat*/) { co_return; }

Task<DeliveryConfirmation> ChannelTransport::confirm_delivery(DeliveryConfirmationQuery /*query*/) {
  co_return DeliveryUndetermined{};
}

std::string registration_key(std::string_view platform, std::string_view account_id) {
  std::string key;
  key.reserve(platform.size() + 1 + account_id.size());
  key.append(platform).append(":").append(account_id);
  return key;
}

}  // namespace tavrin::channels
