// The workflow editor's in-place step edits: a step's description, handing steps to the step agent and
// back, and the values of the workflow's required variables. Each answers the editable view of what was
// saved.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "cua/editing.hpp"
#include "cua/tool_error.hpp"

namespace tavrin::app::commands {

namespace {

CommandReply step_edit_reply(Result<nlohmann::ordered_json> view, bool refusal_is_agents = true) {
  if (!view) return command_failure(workflow_failure_text(view.error(), refusal_is_agents));
  return std::move(*view);
}

}  // namespace

std::string workflow_failure_text(const Error& error, bool refusal_is_agents) {
  if (!error.code().empty()) return cua::computer_use_error_text(error);
  const std::string& text = error.what();
  for (std::string_view kind : {"agent error: ", "io error: ", "json error: ", "AX error: ", "http error: ",
                                "permission denied: "}) {
    if (text.starts_with(kind)) return text;
  }
  return refusal_is_agents ? "agent error: " + text : text;
}

CommandReply set_step_hint(const CommandContext& /*ctx*/, const json& args) {
  return step_edit_reply(cua::set_step_hint(cua::default_step_edit_services(), text_arg(args, "name"),
                                            args.at("index").get<std::uint64_t>(), text_arg(args, "hint")),
                         /*refusal_is_agents=*/false);
}

CommandReply set_step_agent(const CommandContext& /*ctx*/, const json& args) {
  return step_edit_reply(cua::set_step_agent_mode(cua::default_step_edit_services(), text_arg(args, "name"),
                                                  args.at("indices").get<std::vector<std::uint64_t>>(),
                                                  args.at("promote").get<bool>()));
}

CommandReply fill_workflow_variables(const CommandContext& /*ctx*/, const json& args) {
  const cua::StepEditServices services = cua::default_step_edit_services();
  const std::string name = text_arg(args, "name");
  auto filled = cua::apply_workflow_variable_fills(services, name,
                                                   args.at("values").get<std::map<std::string, std::string>>());
  if (!filled) return command_failure(workflow_failure_text(filled.error(), /*refusal_is_agents=*/true));
  return step_edit_reply(cua::saved_workflow_view(*filled, services));
}

}  // namespace tavrin::app::commands
