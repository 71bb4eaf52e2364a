#include "channels/startup.hpp"

#include "channels/inbound/whatsapp_sidecar.hpp"
#include "core/seams.hpp"

namespace tavrin::channels {

std::vector<std::string> register_channels_startup(status::MessagingChannelStatus& status,
                                                   ChannelsRegistrations registrations) {
  status::ChannelStatusSources sources;
  SeamRegistrar seams;
  seams.offer(kChannelEnvSeam, std::move(registrations.channel_env),
              [&](auto env) { sources.channel_env = std::move(env); });
  seams.offer(kTelegramTokenSeam, std::move(registrations.telegram_token),
              [&](auto token) { sources.telegram_token = std::move(token); });
  seams.offer(kTelegramCheckSeam, std::move(registrations.telegram_check),
              [&](auto check) { sources.telegram = std::move(check); });
  seams.offer(kDiscordCheckSeam, std::move(registrations.discord_check),
              [&](auto check) { sources.discord = std::move(check); });
  seams.offer(kSlackCheckSeam, std::move(registrations.slack_check),
              [&](auto check) { sources.slack = std::move(check); });
  sources.heartbeats = std::move(registrations.heartbeats);
  sources.ca_files = std::move(registrations.ca_files);
  if (auto pairing = std::move(registrations.whatsapp_pairing)) {
    sources.whatsapp_paired = [pairing] { return pairing->snapshot().paired; };
  }
  sources.whatsapp_sidecar_problem = [] {
    return inbound::whatsapp_sidecar_missing(inbound::default_whatsapp_sidecar_command());
  };
  status.set_sources(std::move(sources));
  return std::move(seams).missing();
}

}  // namespace tavrin::channels
