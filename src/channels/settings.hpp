// The messaging channels' settings as their readers see them: `channels.env`, the KEY=VALUE lines of
// every platform's tokens and allow-lists, and `channels.config`, the YAML document holding the Telegram
// bot block; both kept sealed in the app's secret store and read afresh at every use.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(ChannelEnv env, co_await load_channels_env(settings));
//   if (env.contains("SLACK_BOT_TOKEN")) ...
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Node and the inline definitions of its members (its copy among them), which every file that copies a
// ChannelsConfig needs.
#include <yaml-cpp/node/impl.h>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"

namespace tavrin::database::app {
class SecretStore;
}

namespace tavrin::channels {

inline constexpr std::string_view kChannelsEnvSecret = "channels.env";
inline constexpr std::string_view kChannelsConfigSecret = "channels.config";

using ChannelEnv = std::map<std::string, std::string>;

inline constexpr std::string_view kSettingsLineBreak = "Settings values cannot contain line breaks.";

// One requested change of `channels.env`: the key set to `value`, or removed when there is none.
struct ChannelEnvChange {
  std::string key;
  std::optional<std::string> value;
};

// The parsed `channels.config` document; an empty mapping when nothing is stored.
struct ChannelsConfig {
  YAML::Node root;
};

struct TelegramHomeTarget {
  std::string bot_token;
  std::string chat_id;
  friend bool operator==(const TelegramHomeTarget&, const TelegramHomeTarget&) = default;
};

// Where the channel settings are kept and who may rewrite them: the secret store (opened per use, so a
// failed open is the caller's answer) and one lock per document, held across each read-modify-write so
// that overlapping saves never undo each other. Shared by every writer of the process.
struct ChannelSettings {
  std::function<Task<Result<std::shared_ptr<const database::app::SecretStore>>>()> open_store;
  std::shared_ptr<AsyncMutex> env_lock = std::make_shared<AsyncMutex>();
  std::shared_ptr<AsyncMutex> config_lock = std::make_shared<AsyncMutex>();
  // The saves of either document so far, counted once each has written: a reader that took the count before
  // it read knows that what it read is no older than that many saves.
  std::shared_ptr<std::atomic<std::uint64_t>> saves = std::make_shared<std::atomic<std::uint64_t>>(0);
};
// The settings on the secret store of the app database `database` answers at each use (the profile's,
// kept with the application).
std::shared_ptr<ChannelSettings> profile_channel_settings(database::app::AppDatabaseSource database);
// The settings on `store` (tests, callers holding a store).
std::shared_ptr<ChannelSettings> channel_settings_on(std::shared_ptr<const database::app::SecretStore> store);

// Lines end at LF (a CR before it belongs to the end); each is trimmed of white space, and an empty line,
// one starting with "#" or one without "=" is skipped. The key is the text before the first "=", the value
// the rest, both trimmed; no quoting, no `export`; the last line of a key wins. Never fails.
ChannelEnv parse_channels_env(std::string_view text);

// The parsed `channels.env` of `store` (an empty map when absent), or the store's failure unchanged.
[[nodiscard]] Task<Result<ChannelEnv>> read_channels_env(const database::app::SecretStore& store);

// The string at platforms/telegram/token of a `channels.config` text (tags looked through), none for any
// other shape; "Failed to parse stored channel config: " and the reader's message for text that is not YAML.
[[nodiscard]] Result<std::optional<std::string>> telegram_token_from_config(std::string_view yaml_text);
// The Telegram token of `store`'s `channels.config` (none when absent), or the failure.
[[nodiscard]] Task<Result<std::optional<std::string>>> read_telegram_token(const database::app::SecretStore& store);
// The same two on the settings' store; its opening failure unchanged. The settings are held while the
// read runs.
[[nodiscard]] Task<Result<std::optional<std::string>>> load_telegram_token(std::shared_ptr<const ChannelSettings> settings);
[[nodiscard]] Task<Result<ChannelEnv>> load_channels_env(std::shared_ptr<const ChannelSettings> settings);

[[nodiscard]] Task<Result<ChannelEnv>> load_channels_env(const ChannelSettings& settings);

// Rewrites `channels.env` with `changes` merged in: comments, unchanged keys and their order kept, a
// changed key's line rewritten in place, a removed key's line dropped, new keys appended in byte order;
// the entry deleted when no line is left. A key or value holding CR, LF or NUL refuses the whole save
// (kSettingsLineBreak) before anything is read or written.
[[nodiscard]] Task<Status> save_channels_env(const ChannelSettings& settings, std::vector<ChannelEnvChange> changes);
// The merge itself: the stored text with `changes` applied ("" when no line is left).
std::string merge_channels_env(std::string_view stored, const std::vector<ChannelEnvChange>& changes);

// The stored document parsed ("Failed to parse stored channel config: " and the reader's message when it
// is no YAML), an empty mapping when none is stored.
[[nodiscard]] Result<ChannelsConfig> parse_channels_config(std::string_view yaml_text);
[[nodiscard]] Task<Result<ChannelsConfig>> read_channels_config(const database::app::SecretStore& store);
[[nodiscard]] Task<Result<ChannelsConfig>> load_channels_config(const ChannelSettings& settings);

// platforms/telegram/token as a trimmed string, none for any other shape.
std::optional<std::string> telegram_config_token(const ChannelsConfig& config);
// platforms/telegram/home_channel/chat_id: a string trimmed, or a number as its decimal text; else none.
std::optional<std::string> telegram_config_home_chat(const ChannelsConfig& config);
// Both of the above, when neither is empty.
std::optional<TelegramHomeTarget> telegram_home_target_from_config(const ChannelsConfig& config);

// The document as YAML text, each scalar written so that it reads back as the same kind: a string that
// would read as a number, boolean or null is quoted.
[[nodiscard]] Result<std::string> render_channels_config(const ChannelsConfig& config);

// Replaces platforms/telegram of the stored document by the block of `token` and `chat_id` (both kept as
// strings), every other key kept; under the document's lock.
[[nodiscard]] Task<Status> write_telegram_channel_block(const ChannelSettings& settings, std::string token,
                                                        std::string chat_id);

// Whether the WhatsApp adapter should run: WHATSAPP_ENABLED is "true" and, in mode "bot", an allowed
// number is stored.
bool whatsapp_enabled_in_env(const ChannelEnv& env);
// `value` split at every ",", pieces trimmed, the empty ones dropped.
std::vector<std::string> split_allow_list(std::string_view value);
// Whether `key` is stored with an allow list of at least one piece that is not blank.
bool allow_list_has_entry(const ChannelEnv& env, const std::string& key);
// Whether the allow list stored under `key` names `name`.
bool env_allow_list_names(const ChannelEnv& env, const std::string& key, std::string_view name);
// Whether `key` is stored with exactly `value`.
bool env_value_is(const ChannelEnv& env, const std::string& key, std::string_view value);

}  // namespace tavrin::channels
