#include "app/commands/workflow_sharing_commands.hpp"

#include "app/commands/bodies.hpp"
#include "app/setup.hpp"
#include "app/tray.hpp"
#include "core/text.hpp"
#include "cua/bundle/bundle_export.hpp"
#include "cua/bundle/bundle_import.hpp"
#include "cua/bundle/provenance.hpp"
#include "cua/bundle/share.hpp"
#include "cua/sanitize.hpp"
#include "cua/workflows.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

namespace tavrin::app::commands {
namespace {

Result<std::vector<cua::Redaction>> sharing_redactions_arg(const nlohmann::json& args) {
  std::vector<cua::Redaction> redactions;
  auto list = args.find("redactions");
  if (list == args.end() || !list->is_array()) return redactions;
  for (const nlohmann::json& item : *list) {
    TAVRIN_ASSIGN_OR_RETURN(cua::Redaction redaction, cua::redaction_from_json(nlohmann::ordered_json(item)));
    redactions.push_back(std::move(redaction));
  }
  return redactions;
}

std::optional<std::string> share_window_missing(const CommandContext& ctx) {
  if (ctx.window()) return std::nullopt;
  return std::string("no window is open");
}

}  // namespace

CommandReply analyze_workflow_export(const CommandContext& /*ctx*/, const nlohmann::json& args) {
  auto analysis = cua::analyze_workflow_export(text_arg(args, "name"));
  if (!analysis) return command_failure(analysis.error().what());
  return cua::to_json(*analysis);
}

CommandReply suggested_bundle_name(const CommandContext& /*ctx*/, const nlohmann::json& args) {
  auto name = cua::suggested_bundle_name(text_arg(args, "name"));
  if (!name) return command_failure(name.error().what());
  return nlohmann::ordered_json(*name);
}

CommandReply export_workflow_skill(const CommandContext& /*ctx*/, const nlohmann::json& args) {
  auto redactions = sharing_redactions_arg(args);
  if (!redactions) return command_failure(redactions.error().what());
  // A relative path would land in the desktop program's working folder, which a caller elsewhere (a
  // terminal's tavrin-bridge) cannot see: only a full path says where the user meant.
  const std::string dest = text_arg(args, "destFile");
  if (!std::filesystem::path(dest).is_absolute()) return command_failure("destFile must be a full path: " + dest);
  if (auto missing = missing_workflow_text(text_arg(args, "name"))) return command_failure(*missing);
  auto path = cua::export_skill_bundle(text_arg(args, "name"), dest, *redactions);
  if (!path) return command_failure(path.error().what());
  return nlohmann::ordered_json(lossy_utf8(path->string()));
}

Task<CommandReply> import_workflow_skill(CommandContext ctx, nlohmann::json args) {
  // As with an export's destination: a relative path would be read from the desktop program's working
  // folder, where a caller elsewhere may have another file of that name.
  const std::string src = text_arg(args, "srcPath");
  if (!std::filesystem::path(src).is_absolute()) co_return command_failure("srcPath must be a full path: " + src);
  auto import = [path = src] { return cua::import_workflow_bundle(path); };
  auto imported = co_await run_blocking(std::move(import));
  // The tray offers to replay what came in.
  if (imported) refresh_tray_menu(ctx.app());
  co_return result_reply(std::move(imported));
}

CommandReply share_workflow_skill(const CommandContext& ctx, const nlohmann::json& args) {
  auto redactions = sharing_redactions_arg(args);
  if (!redactions) return command_failure(redactions.error().what());
  if (auto missing = missing_workflow_text(text_arg(args, "name"))) return command_failure(*missing);
  auto path = cua::share_workflow_skill(ctx.app(), share_window_missing(ctx), text_arg(args, "name"), *redactions);
  if (!path) return command_failure(workflow_failure_text(path.error(), /*refusal_is_agents=*/true));
  return nlohmann::ordered_json(lossy_utf8(path->string()));
}

CommandReply share_workflow_bundle(const CommandContext& ctx, const nlohmann::json& args) {
  // The share sheet's refusals (nothing at the path, no window) are the agent's.
  Status shown = cua::show_share_sheet(ctx.app(), share_window_missing(ctx), text_arg(args, "path"));
  if (!shown) return command_failure(workflow_failure_text(shown.error(), /*refusal_is_agents=*/true));
  return nullptr;
}

CommandReply workflow_import_provenance(const CommandContext& /*ctx*/, const nlohmann::json& args) {
  // A damaged record blocks replay, so it shows as an import awaiting review, which the user can approve.
  auto record = cua::import_provenance_for_review(text_arg(args, "name"));
  if (!record) return command_failure(record.error().what());
  if (!*record) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json::parse(cua::import_provenance_text(**record));
}

CommandReply acknowledge_workflow_import(const CommandContext& /*ctx*/, const nlohmann::json& args) {
  return null_reply(cua::acknowledge_workflow_import(text_arg(args, "name")));
}

CommandReply take_pending_workflow_imports(const CommandContext& ctx, const nlohmann::json& /*args*/) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (nlohmann::ordered_json& imported : app::take_pending_workflow_imports(ctx.app())) list.push_back(std::move(imported));
  return list;
}

}  // namespace tavrin::app::commands
