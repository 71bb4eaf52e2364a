#include "codex/turn/replies.hpp"

#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"

namespace tavrin::codex::turn {

Status send_runtime_response(AppServerClient& client, const nlohmann::json& id, const nlohmann::json& result) {
  return respond_to_app_server(client, id, result);
}

Status send_approval_reply(AppServerClient& client, const ApprovalPrompt& prompt, Decision decision) {
  return send_runtime_response(client, prompt.request_id, approval_reply_result(prompt, decision));
}

}  // namespace tavrin::codex::turn
