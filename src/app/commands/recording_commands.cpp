// The desktop commands of the workflow recorder and the recording draft: starting and stopping a
// recording, the draft's edit, synthesis, save and discard, and the two small readers of its state.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "cua/editing.hpp"
#include "cua/record/draft_commands.hpp"
#include "cua/record/session.hpp"

namespace tavrin::app::commands {

namespace {

nlohmann::ordered_json draft_reply(const cua::RecordingDraft& draft) { return cua::to_json(draft); }

}  // namespace

Task<CommandReply> start_recording(CommandContext ctx, json args) {
  auto actions_only = args.find("actionsOnly");
  const bool only_actions = actions_only != args.end() && actions_only->is_boolean() && actions_only->get<bool>();
  Task<Status> starting =
      cua::record::start_recording_session(ctx.app(), optional_text_arg(args, "goal"), only_actions);
  if (Status started = co_await std::move(starting); !started) {
    nlohmann::ordered_json failure = nlohmann::ordered_json::object();
    failure["code"] = "other";
    failure["message"] = started.error().what();
    failure["missing"] = nlohmann::ordered_json::array();
    co_return std::unexpected(CommandFailure{std::move(failure)});
  }
  co_return nullptr;
}

Task<CommandReply> stop_recording(CommandContext ctx, json args) {
  const bool external = optional_text_arg(args, "source") != std::optional<std::string>("button");
  Task<Result<std::string>> stopping = cua::record::stop_recording_session(ctx.app(), std::nullopt, external);
  co_return result_reply(co_await std::move(stopping));
}

Task<CommandReply> update_recording_draft(CommandContext ctx, json args) {
  Task<Result<cua::RecordingDraft>> updating =
      cua::record::update_recording_draft(ctx.app(), text_arg(args, "id"), args.at("revision").get<std::uint64_t>(),
                                          text_arg(args, "goal"), text_arg(args, "details"));
  Result<cua::RecordingDraft> updated = co_await std::move(updating);
  if (!updated) co_return command_failure(updated.error().what());
  co_return draft_reply(*updated);
}

Task<CommandReply> discard_recording_draft(CommandContext ctx, json args) {
  Task<Status> discarding = cua::record::discard_recording_draft(ctx.app(), text_arg(args, "id"));
  Status discarded = co_await std::move(discarding);
  if (!discarded) co_return command_failure(discarded.error().what());
  co_return nullptr;
}

Task<CommandReply> synthesize_recording_draft(CommandContext ctx, json args) {
  Task<Result<cua::RecordingDraft>> synthesizing = cua::record::synthesize_recording_draft(
      ctx.app(), text_arg(args, "id"), args.at("revision").get<std::uint64_t>());
  Result<cua::RecordingDraft> synthesized = co_await std::move(synthesizing);
  if (!synthesized) co_return command_failure(synthesized.error().what());
  co_return draft_reply(*synthesized);
}

Task<CommandReply> save_recording_draft(CommandContext ctx, json args) {
  Task<Result<std::string>> saving = cua::record::save_recording_draft(
      ctx.app(), text_arg(args, "id"), args.at("revision").get<std::uint64_t>(), optional_text_arg(args, "title"));
  co_return result_reply(co_await std::move(saving));
}

CommandReply get_recording_draft(const CommandContext& ctx, const json& /*args*/) {
  auto drafts = ctx.app().try_state<cua::RecordingDraftState>();
  if (!drafts) return nullptr;
  Result<std::optional<cua::RecordingDraft>> draft = cua::get_recording_draft(*drafts);
  if (!draft) return command_failure(draft.error().what());
  if (!*draft) return nullptr;
  return draft_reply(**draft);
}

CommandReply is_recording(const CommandContext& ctx, const json& /*args*/) {
  return nlohmann::ordered_json(cua::record::recording_in_progress(ctx.app()));
}

}  // namespace tavrin::app::commands

namespace tavrin::app::commands {

CommandReply fork_workflow_with_step_edits(const CommandContext& /*ctx*/, const json& args) {
  std::vector<cua::StepInstructionEdit> edits;
  for (const json& edit : args.at("edits")) {
    Result<cua::StepInstructionEdit> read = cua::step_instruction_edit_from_json(nlohmann::ordered_json(edit));
    if (!read) return command_failure(read.error().what());
    edits.push_back(std::move(*read));
  }
  Result<std::string> forked =
      cua::fork_with_instruction_edits(cua::default_step_edit_services(), text_arg(args, "name"),
                                       text_arg(args, "expectedRevision"), text_arg(args, "title"), edits);
  // The editor's refusals (a stale revision, a duplicate or unchanged edit) are the agent's.
  if (!forked) return command_failure(workflow_failure_text(forked.error(), /*refusal_is_agents=*/true));
  return nlohmann::ordered_json(*forked);
}

}  // namespace tavrin::app::commands
