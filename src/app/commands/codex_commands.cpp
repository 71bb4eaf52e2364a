// The agent runtime host's commands: readiness of the shared runtime connection and the list of agent
// runtimes the program can drive.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "codex/app_server/launch.hpp"
#include "codex/app_server/process.hpp"
#include "codex/config.hpp"
#include "codex/state.hpp"

namespace tavrin::app::commands {

Task<CommandReply> ensure_codex_ready(CommandContext ctx, json /*args*/) {
  auto state = ctx.app().try_state<codex::CodexRuntimeState>();
  if (!state) co_return command_failure("state not managed for the agent runtime");
  auto connecting = codex::codex_runtime_client(std::move(state));
  auto client = co_await std::move(connecting);
  if (!client) co_return command_failure(client.error().what());
  co_return nlohmann::ordered_json(nullptr);
}

Task<CommandReply> list_harnesses(CommandContext /*ctx*/, json /*args*/) {
  bool ready = false;
  if (auto located = codex::managed_codex_home()) ready = codex::read_pinned_codex_runtime(located->layout).has_value();
  nlohmann::ordered_json info;
  info["id"] = "codex";
  info["name"] = "Codex";
  info["status"] = ready ? "ready" : "missing";
  info["version"] = std::string(codex::pinned_runtime_version());
  info["models"] = nlohmann::ordered_json::array();
  info["default_model"] = nullptr;
  info["default_reasoning_effort"] = nullptr;
  nlohmann::ordered_json capabilities;
  for (const char* name : {"interactive_permissions", "clarifying_questions", "image_attachments", "file_attachments",
                           "partial_messages"}) {
    capabilities[name] = true;
  }
  info["capabilities"] = std::move(capabilities);
  co_return nlohmann::ordered_json::array({std::move(info)});
}

}  // namespace tavrin::app::commands
