// The runtime's requests for a decision (a command, a file change, more permissions, an MCP tool's
// elicitation, a question for the user) as prompts the interface shows, and decisions as the results the
// runtime expects back.
//
//   auto prompt = build_approval_prompt(id, "item/commandExecution/requestApproval", params);
//   if (prompt && prompt_offers(*prompt, Decision::accept)) reply = approval_reply_result(*prompt, Decision::accept);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/turn/items.hpp"

namespace tavrin::codex {
class AppServerClient;
}

namespace tavrin::codex::turn {

enum class ApprovalKind { command, file_change, permissions, user_input, mcp_elicitation };
std::string_view approval_kind_value(ApprovalKind kind);

enum class Decision { accept, accept_for_session, accept_always, decline, cancel };
std::string_view decision_name(Decision decision);
std::optional<Decision> parse_decision(std::string_view name);

struct ApprovalPrompt {
  std::vector<std::string> available_decisions;
  nlohmann::json request_id;  // as received: number or text
  UiChunk payload;            // the fields shown to the user
  std::shared_ptr<AppServerClient> connection;  // filled when registered
  ApprovalKind kind = ApprovalKind::command;

  ApprovalPrompt();
  ~ApprovalPrompt();
  ApprovalPrompt(const ApprovalPrompt&);
  ApprovalPrompt& operator=(const ApprovalPrompt&);
  ApprovalPrompt(ApprovalPrompt&&) noexcept;
  ApprovalPrompt& operator=(ApprovalPrompt&&) noexcept;
};

// None when the method is not one of the five decision requests.
std::optional<ApprovalPrompt> build_approval_prompt(const nlohmann::json& request_id, std::string_view method,
                                                    const nlohmann::json& params);

// The card for `key`; rendered again with the same id once the request is resolved.
UiChunk approval_prompt_chunk(const ApprovalPrompt& prompt, std::string_view key);

bool prompt_offers(const ApprovalPrompt& prompt, Decision decision);

// The result the runtime expects for `decision`.
nlohmann::json approval_reply_result(const ApprovalPrompt& prompt, Decision decision);

// Whether an unattended run accepts the request without anybody asked.
bool auto_answer_unattended(bool wide_acceptance, const ApprovalPrompt& prompt);

// Whether `name` is a tool of the program's own MCP server with every option on, memory tools included.
bool memory_tool_specs(std::string_view name);

}  // namespace tavrin::codex::turn
