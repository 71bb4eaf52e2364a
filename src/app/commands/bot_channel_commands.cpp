// The bot messaging channels' commands: the setup summary, the Telegram, Slack and Discord settings with
// the restart of the affected adapter, the credential checks, the Telegram home target and its connected
// notice, and the settings-only iMessage channel.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "channels/discord.hpp"
#include "channels/imessage.hpp"
#include "channels/inbound/mod.hpp"
#include "channels/inbound/slack_transport.hpp"
#include "channels/slack.hpp"
#include "channels/status/integrations.hpp"
#include "channels/telegram.hpp"

namespace tavrin::app::commands {
namespace {

std::shared_ptr<channels::ChannelSettings> settings_of(const CommandContext& ctx) {
  return ctx.app().state<channels::ChannelSettings>();
}

channels::ChannelEndpoints endpoints_of(const CommandContext& ctx) {
  return channels::channel_endpoints_from_environment(ctx.app().try_state<ExtraCaFiles>());
}

// The running program's supervisor restarts the platform after the save; a program without one (no account)
// has no adapter to restart.
Task<void> restart_adapter(const CommandContext& ctx, std::string platform) {
  if (auto supervisor = ctx.app().try_state<channels::ChannelSupervisor>()) {
    co_await supervisor->restart_after_save(ctx.app(), std::move(platform));
  }
}

Task<CommandReply> written_then_restarted(CommandContext ctx, Status written, std::string platform) {
  if (!written) co_return command_failure(written.error().what());
  co_await restart_adapter(ctx, std::move(platform));
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

Task<CommandReply> check_channel_integrations_status(CommandContext ctx, json /*args*/) {
  auto settings = settings_of(ctx);
  channels::status::SetupSummarySources sources;
  if (auto slack_files = ctx.app().try_state<channels::SlackFileAccess>()) sources.slack_files_read = slack_files->files_read();
  if (auto pairing = ctx.app().try_state<channels::inbound::WhatsAppPairing>()) sources.whatsapp_pairing = pairing->snapshot();
  co_return result_reply(co_await channels::status::check_channel_integrations_status(*settings, std::move(sources)));
}

Task<CommandReply> write_telegram_config(CommandContext ctx, json args) {
  auto settings = settings_of(ctx);
  Status written = co_await channels::write_telegram_config(*settings, text_arg(args, "botToken"), text_arg(args, "chatId"));
  co_return co_await written_then_restarted(ctx, std::move(written), std::string(channels::kPlatformTelegram));
}

Task<CommandReply> write_slack_config(CommandContext ctx, json args) {
  auto settings = settings_of(ctx);
  Status written = co_await channels::write_slack_config(*settings, text_arg(args, "botToken"), text_arg(args, "appToken"),
                                                         text_arg(args, "allowedUserId"));
  co_return co_await written_then_restarted(ctx, std::move(written), std::string(channels::kPlatformSlack));
}

Task<CommandReply> write_discord_config(CommandContext ctx, json args) {
  auto settings = settings_of(ctx);
  Status written =
      co_await channels::write_discord_config(*settings, text_arg(args, "botToken"), text_arg(args, "allowedUserId"));
  co_return co_await written_then_restarted(ctx, std::move(written), std::string(channels::kPlatformDiscord));
}

Task<CommandReply> read_telegram_config(CommandContext ctx, json /*args*/) {
  auto settings = settings_of(ctx);
  co_return result_reply(co_await channels::read_telegram_config(*settings));
}

Task<CommandReply> send_telegram_connected_notice(CommandContext ctx, json args) {
  co_return null_reply(co_await channels::send_telegram_connected_notice(text_arg(args, "botToken"),
                                                                         text_arg(args, "chatId"), endpoints_of(ctx)));
}

Task<CommandReply> verify_telegram(CommandContext ctx, json args) {
  co_return result_reply(
      co_await channels::verify_telegram(text_arg(args, "botToken"), text_arg(args, "chatId"), endpoints_of(ctx)));
}

Task<CommandReply> verify_slack(CommandContext ctx, json args) {
  co_return result_reply(
      co_await channels::verify_slack(text_arg(args, "botToken"), text_arg(args, "appToken"), endpoints_of(ctx)));
}

Task<CommandReply> verify_discord(CommandContext ctx, json args) {
  co_return result_reply(co_await channels::verify_discord(text_arg(args, "botToken"), endpoints_of(ctx)));
}

// Only the handles are kept: no iMessage adapter runs here, so nothing starts or restarts, and the access
// check keeps saying that iMessage cannot be read on this machine.
Task<CommandReply> write_imessage_config(CommandContext ctx, json args) {
  auto settings = settings_of(ctx);
  Status written = co_await channels::write_imessage_config(*settings, args.at("handles").get<std::vector<std::string>>());
  if (!written) co_return command_failure(written.error().what());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> check_imessage_access(CommandContext ctx, json /*args*/) {
  auto settings = settings_of(ctx);
  co_return co_await channels::check_imessage_access(*settings);
}

}  // namespace tavrin::app::commands
