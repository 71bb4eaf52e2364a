// The bodies of the workflow export analysis and the suggested bundle name.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "app/commands/command.hpp"

namespace tavrin::app::commands {

// {"literals", "authoredInstructions", "autoStripped", "hasSidecar"} of the workflow `name`.
CommandReply analyze_workflow_export(const CommandContext& ctx, const nlohmann::json& args);
// The bundle file name the workflow `name` is shared under.
CommandReply suggested_bundle_name(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace tavrin::app::commands
