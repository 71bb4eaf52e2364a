// The computer-use policy switch: reading and setting whether agents may use the computer.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "codex/bootstrap.hpp"
#include "core/json.hpp"
#include "cua/broker.hpp"

namespace tavrin::app::commands {
namespace {

CommandReply policy_reply(const std::string& text) {
  auto parsed = parse_ordered_json_strict(text);
  if (!parsed) return command_failure(parsed.error().what());
  return std::move(*parsed);
}

}  // namespace

CommandReply get_computer_use_policy(const CommandContext& ctx, const json& /*args*/) {
  auto state = ctx.app().try_state<cua::ComputerUseBrokerState>();
  if (!state) return command_failure("Computer Use is unavailable");
  return policy_reply(cua::get_computer_use_policy(*state));
}

Task<CommandReply> set_computer_use_enabled(CommandContext ctx, json args) {
  auto state = ctx.app().try_state<cua::ComputerUseBrokerState>();
  if (!state) co_return command_failure("Computer Use is unavailable");
  const bool enabled = args.at("enabled").get<bool>();
  auto setting = cua::set_computer_use_enabled(state, enabled, [] { return codex::reload_codex_mcp_servers(); });
  auto answer = co_await std::move(setting);
  if (!answer) co_return command_failure(answer.error().what());
  co_return policy_reply(*answer);
}

}  // namespace tavrin::app::commands
