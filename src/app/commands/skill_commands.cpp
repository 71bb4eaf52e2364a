// The skill library commands: listing, removing, showing a skill's folder, importing a skill, and
// browsing and installing skills from GitHub.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "codex/config.hpp"
#include "codex/skill_browse.hpp"
#include "codex/skill_github.hpp"
#include "codex/skill_import.hpp"
#include "codex/skills.hpp"
#include "core/text.hpp"
#include "platform/framework/plugins.hpp"

namespace tavrin::app::commands {
namespace {

codex::GitHubEndpoints github_hosts(const CommandContext& ctx) {
  return codex::github_endpoints(ctx.app().try_state<ExtraCaFiles>());
}

}  // namespace

Task<CommandReply> list_skills(CommandContext /*ctx*/, json /*args*/) {
  co_return result_reply(co_await codex::list_skill_names());
}

Task<CommandReply> remove_skill(CommandContext /*ctx*/, json args) {
  auto root = codex::skills_root();
  if (!root) co_return command_failure(root.error().what());
  co_return result_reply(co_await codex::remove_skill_in(*root, text_arg(args, "skillName")));
}

Task<CommandReply> open_skill_folder(CommandContext ctx, json args) {
  // The opener is taken before anything is looked at, as the command surface takes every state a command needs.
  auto opener = ctx.app().try_state<platform::framework::Opener>();
  if (!opener) co_return state_not_managed(ctx.command());
  auto root = codex::skills_root();
  if (!root) co_return command_failure(root.error().what());
  auto folder = co_await codex::skill_folder_in(*root, text_arg(args, "skillName"));
  if (!folder) co_return command_failure(folder.error().what());
  Status opened = opener->open_path(std::filesystem::path(lossy_utf8(folder->string())));
  if (!opened) co_return command_failure(opened.error().what());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> analyze_skill_import(CommandContext ctx, json args) {
  co_return result_reply(
      co_await codex::analyze_skill_import(text_arg(args, "sourcePath"), ctx.app().try_state<ExtraCaFiles>()));
}

Task<CommandReply> import_skill_from_path(CommandContext ctx, json args) {
  co_return result_reply(co_await codex::import_custom_skill(text_arg(args, "sourcePath"), text_arg(args, "name"),
                                                             ctx.app().try_state<ExtraCaFiles>()));
}

Task<CommandReply> install_skill(CommandContext ctx, json args) {
  auto home = codex::managed_codex_home();
  if (!home) co_return command_failure(home.error().what());
  co_return result_reply(co_await codex::install_skill_in(
      home->home, text_arg(args, "source"), text_arg(args, "itemUrl"), text_arg(args, "name"), github_hosts(ctx)));
}

Task<CommandReply> list_github_tree(CommandContext ctx, json args) {
  co_return result_reply(co_await codex::list_github_tree(text_arg(args, "owner"), text_arg(args, "repo"),
                                                          text_arg(args, "branch"), github_hosts(ctx)));
}

Task<CommandReply> read_github_skill_file(CommandContext ctx, json args) {
  co_return result_reply(
      co_await codex::read_github_skill_file(text_arg(args, "itemUrl"), text_arg(args, "filePath"), github_hosts(ctx)));
}

Task<CommandReply> list_skill_files(CommandContext /*ctx*/, json args) {
  auto root = codex::skills_root();
  if (!root) co_return command_failure(root.error().what());
  co_return result_reply(co_await codex::list_skill_files_in(*root, text_arg(args, "skillName")));
}

Task<CommandReply> read_skill_file(CommandContext /*ctx*/, json args) {
  auto root = codex::skills_root();
  if (!root) co_return command_failure(root.error().what());
  co_return result_reply(
      co_await codex::read_skill_file_in(*root, text_arg(args, "skillName"), text_arg(args, "filePath")));
}

}  // namespace tavrin::app::commands
