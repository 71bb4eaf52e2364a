// The computer-use policy switch (reading and setting whether agents may use the computer), the overlay
// commands and the stop of a running workflow replay.
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/computer_use.hpp"
#include "codex/bootstrap.hpp"
#include "core/json.hpp"
#include "cua/broker.hpp"
#include "cua/presentation/presentation.hpp"
#include "cua/runs/replay_lease.hpp"
#include "cua/runs/replay_queue.hpp"
#include "cua/replay_flags.hpp"
#include "cua/workflows.hpp"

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
  if (!state) return state_not_managed(ctx.command());
  return policy_reply(cua::get_computer_use_policy(*state));
}

Task<CommandReply> set_computer_use_enabled(CommandContext ctx, json args) {
  auto state = ctx.app().try_state<cua::ComputerUseBrokerState>();
  if (!state) co_return state_not_managed(ctx.command());
  const bool enabled = args.at("enabled").get<bool>();
  auto setting =
      cua::set_computer_use_enabled(state, enabled, [app = ctx.app()] { return codex::reload_codex_mcp_servers(app); });
  auto answer = co_await std::move(setting);
  if (!answer) co_return command_failure(answer.error().what());
  co_return policy_reply(*answer);
}

CommandReply stop_replay(const CommandContext& ctx, const json& args) {
  auto run = args.find("runId");
  if (run == args.end() || run->is_null()) {
    if (auto flags = ctx.app().try_state<cua::ReplayFlags>()) flags->stop.store(true);
    return nullptr;
  }
  const std::uint64_t run_id = run->get<std::uint64_t>();
  // A run of this process first; else a tool-started replay in another process, whose run ids are
  // signed, so an id past their range names none of them.
  if (!cua::cancel_in_process_replay(ctx.app(), run_id) &&
      run_id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // False: no other process replays that run, so there is nothing to stop; the stop never fails.
    (void)cua::request_replay_stop(static_cast<std::int64_t>(run_id));
  }
  return nullptr;
}

CommandReply start_computer_use_overlay(const CommandContext& /*ctx*/, const json& args) {
  return null_reply(cua::presentation::validate_computer_use_session_id(args.at("sessionId").get<std::string>()));
}

CommandReply finish_computer_use_overlay(const CommandContext& /*ctx*/, const json& args) {
  return null_reply(cua::presentation::validate_computer_use_session_id(args.at("sessionId").get<std::string>()));
}

Task<CommandReply> stop_computer_use_overlay(CommandContext ctx, json /*args*/) {
  if (!ctx.app().try_state<cua::presentation::ComputerUseOverlayState>()) co_return state_not_managed(ctx.command());
  Task<Status> stopping = stop_computer_use(ctx.app());
  Status stopped = co_await std::move(stopping);
  co_return null_reply(stopped);
}

}  // namespace tavrin::app::commands
