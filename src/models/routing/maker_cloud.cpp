#include "models/routing/maker_cloud.hpp"

#include <utility>

#include "models/routing/stream.hpp"

namespace tavrin::models::routing {

Task<Result<MakerCloudReply>> send_maker_chat_completion(MakerChatRequest request, MakerCloudSender sender) {
  if (!sender) co_return fail(std::string(kSignInRequired));
  Task<Result<MakerCloudReply>> sending = sender(std::move(request));
  co_return co_await std::move(sending);
}

}  // namespace tavrin::models::routing
