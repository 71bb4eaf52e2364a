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
  auto names = co_await codex::list_skill_names();
  if (!names) co_return command_failure(names.error().what());
  co_return nlohmann::ordered_json(*names);
}

Task<CommandReply> remove_skill(CommandContext /*ctx*/, json args) {
  auto root = codex::skills_root();
  if (!root) co_return command_failure(root.error().what());
  auto names = co_await codex::remove_skill_in(*root, args.at("skillName").get<std::string>());
  if (!names) co_return command_failure(names.error().what());
  co_return nlohmann::ordered_json(*names);
}

Task<CommandReply> open_skill_folder(CommandContext ctx, json args) {
  auto root = codex::skills_root();
  if (!root) co_return command_failure(root.error().what());
  auto folder = co_await codex::skill_folder_in(*root, args.at("skillName").get<std::string>());
  if (!folder) co_return command_failure(folder.error().what());
  auto opener = ctx.app().try_state<platform::framework::Opener>();
  if (!opener) co_return command_failure("the system opener is unavailable");
  Status opened = opener->open_path(std::filesystem::path(lossy_utf8(folder->string())));
  if (!opened) co_return command_failure(opened.error().what());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> analyze_skill_import(CommandContext ctx, json args) {
  auto analysis =
      co_await codex::analyze_skill_import(args.at("sourcePath").get<std::string>(), ctx.app().try_state<ExtraCaFiles>());
  if (!analysis) co_return command_failure(analysis.error().what());
  co_return std::move(*analysis);
}

Task<CommandReply> import_skill_from_path(CommandContext ctx, json args) {
  auto names = co_await codex::import_custom_skill(args.at("sourcePath").get<std::string>(),
                                                   args.at("name").get<std::string>(), ctx.app().try_state<ExtraCaFiles>());
  if (!names) co_return command_failure(names.error().what());
  co_return nlohmann::ordered_json(*names);
}

Task<CommandReply> install_skill(CommandContext ctx, json args) {
  auto home = codex::managed_codex_home();
  if (!home) co_return command_failure(home.error().what());
  auto names = co_await codex::install_skill_in(home->home, args.at("source").get<std::string>(),
                                                args.at("itemUrl").get<std::string>(), args.at("name").get<std::string>(),
                                                github_hosts(ctx));
  if (!names) co_return command_failure(names.error().what());
  co_return nlohmann::ordered_json(*names);
}

Task<CommandReply> list_github_tree(CommandContext ctx, json args) {
  auto tree = co_await codex::list_github_tree(args.at("owner").get<std::string>(), args.at("repo").get<std::string>(),
                                               args.at("branch").get<std::string>(), github_hosts(ctx));
  if (!tree) co_return command_failure(tree.error().what());
  co_return std::move(*tree);
}

Task<CommandReply> read_github_skill_file(CommandContext ctx, json args) {
  auto preview = co_await codex::read_github_skill_file(args.at("itemUrl").get<std::string>(),
                                                        args.at("filePath").get<std::string>(), github_hosts(ctx));
  if (!preview) co_return command_failure(preview.error().what());
  co_return std::move(*preview);
}

Task<CommandReply> list_skill_files(CommandContext /*ctx*/, json args) {
  auto root = codex::skills_root();
  if (!root) co_return command_failure(root.error().what());
  auto listing = co_await codex::list_skill_files_in(*root, args.at("skillName").get<std::string>());
  if (!listing) co_return command_failure(listing.error().what());
  co_return std::move(*listing);
}

Task<CommandReply> read_skill_file(CommandContext /*ctx*/, json args) {
  auto root = codex::skills_root();
  if (!root) co_return command_failure(root.error().what());
  auto preview = co_await codex::read_skill_file_in(*root, args.at("skillName").get<std::string>(),
                                                    args.at("filePath").get<std::string>());
  if (!preview) co_return command_failure(preview.error().what());
  co_return std::move(*preview);
}

}  // namespace tavrin::app::commands
