#include "channels/discord.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/service_request.hpp"
#include "channels/common.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"

namespace tavrin::channels {

using nlohmann::json;

Task<Status> write_discord_config(const ChannelSettings& settings, std::string bot_token, std::string allowed_user_id) {
  const std::string bot(trim_unicode_space(bot_token));
  const std::string user(trim_unicode_space(allowed_user_id));
  if (bot.empty()) co_return fail("Bot token is required");
  if (user.empty()) co_return fail("Allowed user ID is required");
  std::vector<ChannelEnvChange> changes = {{"DISCORD_BOT_TOKEN", bot}, {"DISCORD_ALLOWED_USERS", user}};
  co_return co_await save_channels_env(settings, std::move(changes));
}

Task<Result<nlohmann::ordered_json>> verify_discord(std::string bot_token, ChannelEndpoints endpoints) {
  const std::string bot(trim_unicode_space(bot_token));
  if (bot.empty()) co_return fail("Bot token is required");
  auto client = HttpClient::create({.total_timeout = std::chrono::seconds(10), .environment = endpoints.http});
  if (!client) co_return fail("Could not initialize the secure connection");
  HttpClientRequest request("GET", endpoints.discord_api_base + "/api/v10/users/@me");
  // Kept out of any description of the request, as every credential header is.
  request.set_header("Authorization", "Bot " + bot, HeaderValue::sensitive);
  TAVRIN_CO_ASSIGN_OR_RETURN(auto reply, co_await tavrin::send_service_request_json(*client, std::move(request)));
  auto& [status, value] = reply;
  const std::optional<std::string> message = json_string_at(value, "message");
  if ((status < 200 || status > 299) && !message)
    co_return fail("Discord request failed (HTTP " + std::to_string(status) + ")");
  if (message) co_return fail("Discord rejected the bot token: " + *message);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const std::string username = json_string_at(value, "username").value_or("ostrel-bot");
  out["bot_name"] = json_string_at(value, "global_name").value_or(username);
  out["bot_username"] = username;
  co_return out;
}

}  // namespace tavrin::channels
