// What the channel commands, probes and adapters share: the services' base addresses, which are
// configuration (a variable each, read at every use), and the JSON readers of the services' replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::channels {

inline constexpr std::string_view kTelegramBaseVariable = "TAVRIN_TELEGRAM_API_BASE_URL";
inline constexpr std::string_view kSlackBaseVariable = "TAVRIN_SLACK_API_BASE_URL";
inline constexpr std::string_view kDiscordBaseVariable = "TAVRIN_DISCORD_API_BASE_URL";

// "https://api.telegram.org", or the variable's value without a trailing "/"; the Bot API host also
// serves the bots' files.
std::string telegram_api_base();
// "https://slack.com"; the Web API's methods are under "/api/".
std::string slack_api_base();
// "https://discord.com"; the REST API is under "/api/v10".
std::string discord_api_base();

// The member `key` of `value` when it is a JSON string.
std::optional<std::string> json_string_at(const nlohmann::json& value, std::string_view key);
// Whether the member `key` of `value` is the JSON boolean true (or false, for json_false_at).
bool json_true_at(const nlohmann::json& value, std::string_view key);
bool json_false_at(const nlohmann::json& value, std::string_view key);

}  // namespace tavrin::channels
