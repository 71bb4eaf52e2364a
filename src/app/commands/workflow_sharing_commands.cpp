#include "app/commands/workflow_sharing_commands.hpp"

#include "cua/sanitize.hpp"
#include "cua/share_naming.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::app::commands {

CommandReply analyze_workflow_export(const CommandContext& /*ctx*/, const nlohmann::json& args) {
  auto analysis = cua::analyze_workflow_export(args.at("name").get_ref<const std::string&>());
  if (!analysis) return command_failure(analysis.error().what());
  return cua::to_json(*analysis);
}

CommandReply suggested_bundle_name(const CommandContext& /*ctx*/, const nlohmann::json& args) {
  auto name = cua::bundle_file_name(args.at("name").get_ref<const std::string&>());
  if (!name) return command_failure(name.error().what());
  return nlohmann::ordered_json(*name);
}

}  // namespace tavrin::app::commands
