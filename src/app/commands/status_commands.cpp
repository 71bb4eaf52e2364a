// The status report on demand and the computer-use permission request.
#include "app/commands/bodies.hpp"
#include "app/commands/cua_permission.hpp"
#include "status/report.hpp"

namespace tavrin::app::commands {

Task<CommandReply> get_system_status(CommandContext ctx, json /*args*/) {
  co_return result_reply(co_await status::get_system_status(ctx.app()));
}

Task<CommandReply> request_cua_permission(CommandContext /*ctx*/, json args) {
  auto answer = parse_cua_permission(args.at("permission").get_ref<const std::string&>());
  if (!answer) co_return command_failure(answer.error().what());
  co_return std::move(*answer);
}

}  // namespace tavrin::app::commands
