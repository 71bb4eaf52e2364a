// The messaging channels' settings as their readers see them: `channels.env`, the KEY=VALUE lines of
// every platform's tokens and allow-lists, and `channels.config`, the YAML document holding the Telegram
// bot block; both kept sealed in the app's secret store and read afresh at every use.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(ChannelEnv env, co_await load_channels_env());
//   if (env.contains("SLACK_BOT_TOKEN")) ...
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database::app {
class SecretStore;
}

namespace tavrin::channels {

inline constexpr std::string_view kChannelsEnvSecret = "channels.env";
inline constexpr std::string_view kChannelsConfigSecret = "channels.config";

using ChannelEnv = std::map<std::string, std::string>;

// Lines end at LF (a CR before it belongs to the end); each is trimmed of white space, and an empty line,
// one starting with "#" or one without "=" is skipped. The key is the text before the first "=", the value
// the rest, both trimmed; no quoting, no `export`; the last line of a key wins. Never fails.
ChannelEnv parse_channels_env(std::string_view text);

// The parsed `channels.env` of `store` (an empty map when absent), or the store's failure unchanged.
[[nodiscard]] Task<Result<ChannelEnv>> read_channels_env(const database::app::SecretStore& store);
// The same on the current profile's secret store; its opening failure unchanged.
[[nodiscard]] Task<Result<ChannelEnv>> load_channels_env();

// The string at platforms/telegram/token of a `channels.config` text (tags looked through), none for any
// other shape; "Failed to parse stored channel config: " and the reader's message for text that is not YAML.
[[nodiscard]] Result<std::optional<std::string>> telegram_token_from_config(std::string_view yaml_text);
// The Telegram token of `store`'s `channels.config` (none when absent), or the failure.
[[nodiscard]] Task<Result<std::optional<std::string>>> read_telegram_token(const database::app::SecretStore& store);
// The same on the current profile's secret store.
[[nodiscard]] Task<Result<std::optional<std::string>>> load_telegram_token();

}  // namespace tavrin::channels
