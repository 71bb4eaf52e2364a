// The Radar workspace and external-task commands: workspace load and save, the Linear import run now,
// and the actions on one external task (statuses, complete or reopen, help context, removal).
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/radar_workspace_start.hpp"
#include "memory/infra/runtime.hpp"
#include "memory/radar/external/actions.hpp"
#include "memory/radar/external/import.hpp"
#include "memory/radar/workspace/commands.hpp"

namespace tavrin::app::commands {
namespace {

// The workspace snapshot, the stored document and the import run's result keep their keys sorted, as
// the stored settings are written.
CommandReply workspace_json_reply(const Result<json>& value) {
  if (!value) return command_failure(value.error().what());
  return nlohmann::ordered_json::parse(value->dump());
}

// An answer of fixed shape about the external task `id`, its keys in the order the record lists them.
using FixedShapeLoader = Task<Result<nlohmann::ordered_json>> (*)(const memory::radar::external::RadarWorkspace&,
                                                                   std::string);

Task<CommandReply> fixed_shape_reply(CommandContext ctx, json args, FixedShapeLoader load) {
  auto workspace = program_radar_workspace(ctx.app());
  if (!workspace) co_return state_not_managed(ctx.command());
  Task<Result<nlohmann::ordered_json>> loading = load(*workspace, text_arg(args, "id"));
  Result<nlohmann::ordered_json> found = co_await std::move(loading);
  if (!found) co_return command_failure(found.error().what());
  co_return std::move(*found);
}

}  // namespace

Task<CommandReply> radar_workspace_load(CommandContext ctx, json /*args*/) {
  auto workspace = program_radar_workspace(ctx.app());
  auto memory = ctx.app().try_state<memory::MemoryRuntime>();
  if (!workspace || !memory) co_return state_not_managed(ctx.command());
  co_return workspace_json_reply(co_await memory::radar::workspace::radar_workspace_load(*workspace, memory->db));
}

Task<CommandReply> radar_workspace_save(CommandContext ctx, json args) {
  auto workspace = program_radar_workspace(ctx.app());
  if (!workspace) co_return state_not_managed(ctx.command());
  memory::radar::workspace::WorkspaceSave save{
      .config = args.at("config"),
      .expected_revision = args.at("expectedRevision").get<std::uint64_t>(),
      .analytics_surface = optional_text_arg(args, "analyticsSurface"),
      .automatic = args.contains("automatic") ? std::optional<bool>(args["automatic"].get<bool>()) : std::nullopt,
  };
  co_return workspace_json_reply(co_await memory::radar::workspace::radar_workspace_save(*workspace, std::move(save)));
}

Task<CommandReply> radar_sources_sync(CommandContext ctx, json /*args*/) {
  auto workspace = program_radar_workspace(ctx.app());
  if (!workspace) co_return state_not_managed(ctx.command());
  co_return workspace_json_reply(co_await memory::radar::external::radar_sources_sync(*workspace));
}

Task<CommandReply> radar_linear_statuses(CommandContext ctx, json args) {
  return fixed_shape_reply(std::move(ctx), std::move(args), memory::radar::external::load_linear_statuses);
}

Task<CommandReply> radar_external_complete(CommandContext ctx, json args) {
  auto workspace = program_radar_workspace(ctx.app());
  if (!workspace) co_return state_not_managed(ctx.command());
  memory::radar::external::ExternalCompletion completion{
      .id = text_arg(args, "id"),
      .done = args.at("done").get<bool>(),
      .source_status = optional_text_arg(args, "sourceStatus"),
      .analytics_surface = optional_text_arg(args, "analyticsSurface"),
  };
  co_return null_reply(co_await memory::radar::external::complete_external_task(*workspace, std::move(completion)));
}

Task<CommandReply> radar_external_help_context(CommandContext ctx, json args) {
  return fixed_shape_reply(std::move(ctx), std::move(args), memory::radar::external::build_external_help_context);
}

Task<CommandReply> radar_external_remove(CommandContext ctx, json args) {
  auto workspace = program_radar_workspace(ctx.app());
  if (!workspace) co_return state_not_managed(ctx.command());
  co_return null_reply(co_await memory::radar::external::remove_external_task(
      *workspace, text_arg(args, "id"), optional_text_arg(args, "analyticsSurface")));
}

}  // namespace tavrin::app::commands
