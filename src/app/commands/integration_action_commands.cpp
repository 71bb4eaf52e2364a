// The user's answer to a protected integration action's approval request in the chat.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/integration_bridge.hpp"

namespace tavrin::app::commands {

CommandReply respond_to_integration_action(const CommandContext& ctx, const json& args) {
  const std::string decision = args.at("decision").get<std::string>();
  const auto chosen =
      decision == "accept" ? integrations::ApprovalDecision::accept : integrations::ApprovalDecision::cancel;
  Status delivered = integrations::respond_to_pending_approval(protected_flow_services(ctx.app()),
                                                               args.at("requestId").get<std::string>(), chosen);
  if (!delivered) return command_failure(delivered.error().what());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace tavrin::app::commands
