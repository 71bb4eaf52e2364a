// The model and runtime installer's commands: the local-runtime update state, the chat model catalogue,
// and the installs, which answer null or fail with the installer's own text.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "models/install/catalog.hpp"
#include "models/install/mod.hpp"
#include "models/install/progress.hpp"
#include "models/install/runtime.hpp"
#include "models/routing/snapshot.hpp"

namespace tavrin::app::commands {
namespace {

namespace install = models::install;

}  // namespace

CommandReply get_local_runtime_update(const CommandContext& ctx, const json& /*args*/) {
  return install::to_json(install::runtime_update_snapshot(ctx.app()));
}

CommandReply list_chat_models(const CommandContext& /*ctx*/, const json& /*args*/) {
  return install::list_chat_models_json();
}

Task<CommandReply> install_runtime(CommandContext ctx, json /*args*/) {
  Task<Status> installing = install::install_runtime(ctx.app());
  co_return co_await null_reply(std::move(installing));
}

Task<CommandReply> retry_local_runtime_update(CommandContext ctx, json /*args*/) {
  Task<Status> retrying = install::retry_local_runtime_update(ctx.app());
  co_return co_await null_reply(std::move(retrying));
}

Task<CommandReply> install_chat_model(CommandContext ctx, json args) {
  std::optional<std::string> model_id;
  if (auto it = args.find("modelId"); it != args.end() && it->is_string()) model_id = it->get<std::string>();
  Task<Status> installing = install::install_chat_model(ctx.app(), std::move(model_id));
  Status installed = co_await std::move(installing);
  // The gateway's paced look at the profile files would keep routing to the old choice for a while.
  if (installed) models::routing::forget_routing_snapshot();
  co_return null_reply(installed);
}

Task<CommandReply> cancel_model_install(CommandContext ctx, json args) {
  std::string component = "chat_model";
  if (auto it = args.find("component"); it != args.end() && it->is_string()) component = it->get<std::string>();
  if (Status done = install::cancel_model_install(ctx.app(), component); !done) co_return command_failure(done.error().what());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> remove_embed_model(CommandContext /*ctx*/, json /*args*/) {
  Task<Status> removing = install::remove_embed_model();
  co_return co_await null_reply(std::move(removing));
}

}  // namespace tavrin::app::commands
