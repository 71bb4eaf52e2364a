// The Telegram Bot API outside the adapter: one generic call, plain texts to a chat in 4096-byte pieces,
// the stored home target (bot token and home chat), and the settings view's Telegram commands.
//
//   auto target = co_await telegram_home_target(settings);
//   if (target) Status sent = co_await send_telegram_message(target->bot_token, target->chat_id, report);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "channels/common.hpp"
#include "channels/settings.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {
struct UnattendedServices;
}

namespace tavrin::channels {

inline constexpr std::string_view kTelegramConnectedNotice =
    "Tavrin connected. Your agent is ready \u2014 reply here any time.";
inline constexpr std::size_t kTelegramPieceBytes = 4096;

// GET (no body) or POST (a JSON body) of the base address + "/bot" + token + "/" + method on a client of its
// own with a 10-second limit. Each request of these goes to `endpoints`, by default the program's; the JSON reply of a 2xx status, or of any status whose `ok` is false;
// "Telegram request failed (HTTP <status>)" otherwise; the service request's own failure texts.
[[nodiscard]] Task<Result<nlohmann::json>> telegram_bot_api_request(std::string token, std::string method,
                                                                    std::optional<nlohmann::json> body,
                                                                    ChannelEndpoints endpoints = channel_endpoints_from_environment(nullptr));

// `text` trimmed, then cut into pieces of at most 4096 bytes ending on a character boundary, each sent in
// turn; the first failure ends the delivery ("nothing to send" for an empty text, no request).
[[nodiscard]] Task<Status> send_telegram_message(std::string token, std::string chat_id, std::string text,
                                                 ChannelEndpoints endpoints = channel_endpoints_from_environment(nullptr));
// The pieces send_telegram_message sends.
std::vector<std::string> telegram_message_pieces(std::string_view text);

[[nodiscard]] Task<Result<std::optional<TelegramHomeTarget>>> load_telegram_home_target(const ChannelSettings& settings);
// The same with a failure read as none.
[[nodiscard]] Task<std::optional<TelegramHomeTarget>> telegram_home_target(const ChannelSettings& settings);

// The commands' bodies: null or {"bot_token", "chat_id"}; null once sent.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> read_telegram_config(const ChannelSettings& settings);
[[nodiscard]] Task<Status> send_telegram_connected_notice(std::string bot_token, std::string chat_id,
                                                          ChannelEndpoints endpoints = channel_endpoints_from_environment(nullptr));
// {"bot_username", "bot_name"} once getMe knows the bot and sendChatAction reaches the chat.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> verify_telegram(std::string bot_token, std::string chat_id,
                                                                   ChannelEndpoints endpoints = channel_endpoints_from_environment(nullptr));
// TELEGRAM_ALLOWED_USERS = chat_id (TELEGRAM_BOT_TOKEN removed), then the document's telegram block; the
// caller restarts the adapter once this succeeded.
[[nodiscard]] Task<Status> write_telegram_config(const ChannelSettings& settings, std::string bot_token,
                                                 std::string chat_id);

// The unattended agent run's Telegram delivery: its home target read from `settings` (none when unreadable)
// and its report sent with send_telegram_message. The run's owner calls this on the record it builds.
void install_unattended_telegram(codex::UnattendedServices& services, std::shared_ptr<ChannelSettings> settings,
                                 ChannelEndpoints endpoints = channel_endpoints_from_environment(nullptr));

}  // namespace tavrin::channels
