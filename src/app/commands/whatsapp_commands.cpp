// The WhatsApp channel's settings commands over the running program's settings and adapter supervisor.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "channels/inbound/mod.hpp"
#include "channels/whatsapp.hpp"

namespace tavrin::app::commands {
namespace {

channels::WhatsAppCommandServices services_of(const CommandContext& ctx) {
  return channels::whatsapp_command_services(ctx.app(), ctx.app().state<channels::ChannelSettings>(),
                                             ctx.app().try_state<channels::ChannelSupervisor>());
}

CommandReply null_or_failure(const Status& status) {
  if (!status) return command_failure(status.error().what());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

Task<CommandReply> read_whatsapp_config(CommandContext ctx, json /*args*/) {
  auto read = co_await channels::read_whatsapp_config(services_of(ctx));
  if (!read) co_return command_failure(read.error().what());
  co_return std::move(*read);
}

Task<CommandReply> write_whatsapp_config(CommandContext ctx, json args) {
  std::vector<std::string> allowed = args.at("allowed").get<std::vector<std::string>>();
  std::string mode = args.at("mode").get<std::string>();
  auto writing = channels::write_whatsapp_config(services_of(ctx), std::move(mode), std::move(allowed));
  Status written = co_await std::move(writing);
  co_return null_or_failure(std::move(written));
}

Task<CommandReply> unlink_whatsapp(CommandContext ctx, json /*args*/) {
  auto unlinking = channels::unlink_whatsapp(services_of(ctx));
  Status unlinked = co_await std::move(unlinking);
  co_return null_or_failure(std::move(unlinked));
}

}  // namespace tavrin::app::commands
