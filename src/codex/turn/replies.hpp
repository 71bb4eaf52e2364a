// Answers to the runtime's requests, written on the connection that asked.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "codex/turn/approvals.hpp"
#include "core/error.hpp"

namespace tavrin::codex {
class AppServerClient;
}

namespace tavrin::codex::turn {

// Queues {"id":<id>,"result":<result>}; "writer closed" once the connection's writer is gone.
[[nodiscard]] Status send_runtime_response(AppServerClient& client, const nlohmann::json& id,
                                           const nlohmann::json& result);
// The decision's result, sent to the prompt's request.
[[nodiscard]] Status send_approval_reply(AppServerClient& client, const ApprovalPrompt& prompt, Decision decision);

}  // namespace tavrin::codex::turn
