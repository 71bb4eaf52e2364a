// What the messaging channels' status takes from the channel settings and the three bot platforms'
// checks, handed over in one record by the desktop start-up.
//
//   auto missing = channels::register_channels_startup(status, {.channel_env = channels::load_channels_env, ...});
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/inbound/whatsapp_pairing.hpp"
#include "channels/status/channel_status.hpp"

namespace tavrin::channels {

struct ChannelsRegistrations {
  // The stored `channels.env`; without it no Slack, Discord or WhatsApp setting is seen.
  std::function<Task<Result<std::map<std::string, std::string>>>()> channel_env;
  // The Telegram token of the stored `channels.config`; without it Telegram reads as not configured.
  std::function<Task<Result<std::optional<std::string>>>()> telegram_token;
  // The platforms' live token checks; without one a platform with a token reads "configured_unverified".
  status::PlatformCheck telegram_check;
  status::PlatformCheck discord_check;
  status::PlatformCheck slack_check;
  // The application's WhatsApp pairing record; none: WhatsApp reads as not paired.
  std::shared_ptr<const inbound::WhatsAppPairing> whatsapp_pairing{};
  // The adapters' heartbeat table the checks read; none: every adapter reads as never seen.
  std::shared_ptr<const status::AdapterHeartbeats> heartbeats{};
  // The process's extra CA file record, for the checks' clients.
  std::shared_ptr<ExtraCaFiles> ca_files{};
};

// The names `register_channels_startup` gives the members of the record.
inline constexpr std::string_view kChannelEnvSeam = "the stored channel environment (channels.env)";
inline constexpr std::string_view kTelegramTokenSeam = "the stored Telegram token (channels.config)";
inline constexpr std::string_view kTelegramCheckSeam = "the Telegram token check";
inline constexpr std::string_view kDiscordCheckSeam = "the Discord token check";
inline constexpr std::string_view kSlackCheckSeam = "the Slack token check";

// Installs every member that is given as the sources of `status` and answers the names of those left out.
std::vector<std::string> register_channels_startup(status::MessagingChannelStatus& status,
                                                   ChannelsRegistrations registrations);

}  // namespace tavrin::channels
