// The settings view's Slack commands: storing the bot token, the Socket Mode app token and the allowed
// user, and checking both tokens with Slack before they are saved.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "channels/common.hpp"
#include "channels/settings.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels {

// The three values trimmed and required ("Bot token is required", "App token is required", "Allowed user
// ID is required", the first missing one); the caller restarts the adapter once this succeeded.
[[nodiscard]] Task<Status> write_slack_config(const ChannelSettings& settings, std::string bot_token,
                                              std::string app_token, std::string allowed_user_id);
// {"bot_name", "team_name"} once auth.test accepts the bot token and apps.connections.open the app token.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> verify_slack(std::string bot_token, std::string app_token,
                                                                ChannelEndpoints endpoints = channel_endpoints_from_environment(nullptr));

}  // namespace tavrin::channels
