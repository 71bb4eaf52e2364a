// What the channel commands, probes and adapters share: the services' base addresses, which are
// configuration (a variable each, read by the program's owner of each command or adapter), and the JSON
// readers of the services' replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/http_environment.hpp"

namespace tavrin::channels {

inline constexpr std::string_view kTelegramBaseVariable = "TAVRIN_TELEGRAM_API_BASE_URL";
inline constexpr std::string_view kSlackBaseVariable = "TAVRIN_SLACK_API_BASE_URL";
inline constexpr std::string_view kDiscordBaseVariable = "TAVRIN_DISCORD_API_BASE_URL";

inline constexpr std::string_view kDiscordGatewayVariable = "TAVRIN_DISCORD_GATEWAY_URL";

// Where the services are, without a trailing "/", and how their connections are trusted: the real hosts, or
// the stand-ins a test names.
struct ChannelEndpoints {
  // The Bot API host also serves the bots' files.
  std::string telegram_api_base{"https://api.telegram.org"};
  // The Web API's methods are under "/api/".
  std::string slack_api_base{"https://slack.com"};
  // The REST API is under "/api/v10".
  std::string discord_api_base{"https://discord.com"};
  std::string discord_gateway_url{"wss://gateway.discord.gg"};
  // The HTTP and WebSocket clients' stand-ins; none: the variables as each client is made, the extra CA file
  // read for that client alone.
  std::optional<HttpEnvironment> http{};
};
// The hosts as the variables above replace them, with read_http_environment(ca_files): the process's `ca_files`
// for every production owner; none (a test's) reads the file for each client.
ChannelEndpoints channel_endpoints_from_environment(std::shared_ptr<ExtraCaFiles> ca_files);

// channel_endpoints_from_environment()'s, for the probes.
std::string telegram_api_base();
std::string slack_api_base();
std::string discord_api_base();

// `text` made fit for an address's path the way a URL parser writes one: controls, space, the characters a
// path may not hold and every non-ASCII byte as %XX; the rest as they stand. A bot token goes into the
// Telegram Bot API's path this way, so a token with a blank in it is still asked about, not failed as a
// malformed address.
std::string url_path_escaped(std::string_view text);

// The member `key` of `value` when it is a JSON string.
std::optional<std::string> json_string_at(const nlohmann::json& value, std::string_view key);
// Whether the member `key` of `value` is the JSON boolean true (or false, for json_false_at).
bool json_true_at(const nlohmann::json& value, std::string_view key);
bool json_false_at(const nlohmann::json& value, std::string_view key);

}  // namespace tavrin::channels
