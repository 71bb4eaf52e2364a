// The settings view's Discord commands: storing the bot token and the allowed user, and checking the
// token with Discord before it is saved.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "channels/common.hpp"
#include "channels/settings.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels {

// Both values trimmed and required ("Bot token is required", "Allowed user ID is required"); the caller
// restarts the adapter once this succeeded.
[[nodiscard]] Task<Status> write_discord_config(const ChannelSettings& settings, std::string bot_token,
                                                std::string allowed_user_id);
// {"bot_name", "bot_username"} of the bot users/@me names.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> verify_discord(std::string bot_token,
                                                                  ChannelEndpoints endpoints = channel_endpoints_from_environment(nullptr));

}  // namespace tavrin::channels
