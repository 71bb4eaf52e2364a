// The status report on demand and the computer-use permission request.
#include "app/commands/bodies.hpp"
#include "app/commands/cua_permission.hpp"
#include "codex/harness_state.hpp"
#include "status/report.hpp"
#include "status/state.hpp"

namespace tavrin::app::commands {

// The report takes the harness state every start registers and the report's own state; without either the
// command is refused as the command surface refuses any unregistered state.
Task<CommandReply> get_system_status(CommandContext ctx, json /*args*/) {
  if (!ctx.app().try_state<codex::HarnessState>() || !ctx.app().try_state<status::StatusState>()) {
    co_return state_not_managed(ctx.command());
  }
  co_return result_reply(co_await status::get_system_status(ctx.app()));
}

Task<CommandReply> request_cua_permission(CommandContext /*ctx*/, json args) {
  auto answer = parse_cua_permission(args.at("permission").get_ref<const std::string&>());
  if (!answer) co_return command_failure(answer.error().what());
  co_return std::move(*answer);
}

}  // namespace tavrin::app::commands
