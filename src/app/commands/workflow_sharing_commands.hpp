// The bodies of the workflow bundle commands: export and its analysis, the suggested bundle name,
// sharing, import, the import review and the bundles opened with the program.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "app/commands/command.hpp"

namespace tavrin::app::commands {

// {"literals", "authoredInstructions", "autoStripped", "hasSidecar"} of the workflow `name`.
CommandReply analyze_workflow_export(const CommandContext& ctx, const nlohmann::json& args);
// The bundle file name the workflow `name` is shared under.
CommandReply suggested_bundle_name(const CommandContext& ctx, const nlohmann::json& args);
// The bundle of `name` with `redactions` written to `destFile`; answers the path.
CommandReply export_workflow_skill(const CommandContext& ctx, const nlohmann::json& args);
// {"stem", "deterministic"} of the package at `srcPath`. Reading and unpacking a package takes time in
// proportion to its size, so it runs on a blocking thread, never on the main thread.
Task<CommandReply> import_workflow_skill(CommandContext ctx, nlohmann::json args);
// The shared bundle's path; the sheet's outcome follows as workflow:share-finished.
CommandReply share_workflow_skill(const CommandContext& ctx, const nlohmann::json& args);
CommandReply share_workflow_bundle(const CommandContext& ctx, const nlohmann::json& args);
// The workflow's imported.json record for review, or null when it has none.
CommandReply workflow_import_provenance(const CommandContext& ctx, const nlohmann::json& args);
CommandReply acknowledge_workflow_import(const CommandContext& ctx, const nlohmann::json& args);
// The bundles imported at launch since the last take, oldest first.
CommandReply take_pending_workflow_imports(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace tavrin::app::commands
