// The workflow editor's in-place step edits: a step's description, handing steps to the step agent and
// back, and the values of the workflow's required variables. Each answers the editable view of what was
// saved.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "cua/editing.hpp"

namespace tavrin::app::commands {

namespace {

const std::string& step_edit_text(const json& args, const char* key) {
  return args.at(key).get_ref<const std::string&>();
}

CommandReply step_edit_reply(Result<nlohmann::ordered_json> view) {
  if (!view) return command_failure(view.error().what());
  return std::move(*view);
}

}  // namespace

CommandReply set_step_hint(const CommandContext& /*ctx*/, const json& args) {
  return step_edit_reply(cua::set_step_hint(cua::default_step_edit_services(), step_edit_text(args, "name"),
                                       args.at("index").get<std::uint64_t>(), step_edit_text(args, "hint")));
}

CommandReply set_step_agent(const CommandContext& /*ctx*/, const json& args) {
  return step_edit_reply(cua::set_step_agent_mode(cua::default_step_edit_services(), step_edit_text(args, "name"),
                                             args.at("indices").get<std::vector<std::uint64_t>>(),
                                             args.at("promote").get<bool>()));
}

CommandReply fill_workflow_variables(const CommandContext& /*ctx*/, const json& args) {
  const cua::StepEditServices services = cua::default_step_edit_services();
  const std::string name = step_edit_text(args, "name");
  auto filled = cua::apply_workflow_variable_fills(services, name,
                                                   args.at("values").get<std::map<std::string, std::string>>());
  if (!filled) return command_failure(filled.error().what());
  return step_edit_reply(cua::editable_workflow_view(*filled, services, name));
}

}  // namespace tavrin::app::commands
