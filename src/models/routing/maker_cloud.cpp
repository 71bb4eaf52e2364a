#include "models/routing/maker_cloud.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "models/routing/stream.hpp"

namespace tavrin::models::routing {
namespace {

std::mutex g_maker_sender_mutex;
MakerCloudSender g_maker_sender;

}  // namespace

void register_maker_cloud_sender(MakerCloudSender sender) {
  std::lock_guard lock(g_maker_sender_mutex);
  g_maker_sender = std::move(sender);
}

Task<Result<MakerCloudReply>> send_maker_chat_completion(MakerChatRequest request, MakerCloudSender sender) {
  if (!sender) {
    std::lock_guard lock(g_maker_sender_mutex);
    sender = g_maker_sender;
  }
  if (!sender) co_return fail(std::string(kSignInRequired));
  Task<Result<MakerCloudReply>> sending = sender(std::move(request));
  co_return co_await std::move(sending);
}

}  // namespace tavrin::models::routing
