#include "channels/slack.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/service_request.hpp"
#include "channels/common.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;

// A Web API method called with `token` and an empty form; a refusal's JSON comes back when its `ok` is false.
Task<Result<json>> slack_web_api_post(std::string token, std::string url, std::optional<HttpEnvironment> http) {
  auto client = HttpClient::create({.total_timeout = std::chrono::seconds(10), .environment = std::move(http)});
  if (!client) co_return fail("Could not initialize the secure connection");
  HttpClientRequest request("POST", std::move(url));
  request.set_header("Authorization", "Bearer " + token, HeaderValue::sensitive);
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  TAVRIN_CO_ASSIGN_OR_RETURN(auto reply, co_await tavrin::send_service_request_json(*client, std::move(request)));
  auto& [status, value] = reply;
  if ((status < 200 || status > 299) && !json_false_at(value, "ok"))
    co_return fail("Slack request failed (HTTP " + std::to_string(status) + ")");
  co_return std::move(value);
}

}  // namespace

Task<Status> write_slack_config(const ChannelSettings& settings, std::string bot_token, std::string app_token,
                                std::string allowed_user_id) {
  const std::string bot(trim_unicode_space(bot_token));
  const std::string app(trim_unicode_space(app_token));
  const std::string user(trim_unicode_space(allowed_user_id));
  if (bot.empty()) co_return fail("Bot token is required");
  if (app.empty()) co_return fail("App token is required");
  if (user.empty()) co_return fail("Allowed user ID is required");
  std::vector<ChannelEnvChange> changes = {{"SLACK_BOT_TOKEN", bot}, {"SLACK_APP_TOKEN", app}, {"SLACK_ALLOWED_USERS", user}};
  co_return co_await save_channels_env(settings, std::move(changes));
}

Task<Result<nlohmann::ordered_json>> verify_slack(std::string bot_token, std::string app_token, ChannelEndpoints endpoints) {
  const std::string bot(trim_unicode_space(bot_token));
  const std::string app(trim_unicode_space(app_token));
  if (bot.empty()) co_return fail("Bot token is required");
  if (app.empty()) co_return fail("App token is required");
  TAVRIN_CO_ASSIGN_OR_RETURN(json auth, co_await slack_web_api_post(bot, endpoints.slack_api_base + "/api/auth.test", endpoints.http));
  if (!json_true_at(auth, "ok"))
    co_return fail("Slack rejected the bot token: " + json_string_at(auth, "error").value_or("invalid_auth"));
  TAVRIN_CO_ASSIGN_OR_RETURN(json open, co_await slack_web_api_post(app, endpoints.slack_api_base + "/api/apps.connections.open", endpoints.http));
  if (!json_true_at(open, "ok"))
    co_return fail("Slack rejected the app token: " + json_string_at(open, "error").value_or("invalid_auth"));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["bot_name"] = json_string_at(auth, "user").value_or("Ostrel Agent");
  out["team_name"] = json_string_at(auth, "team").value_or("Slack workspace");
  co_return out;
}

}  // namespace tavrin::channels
