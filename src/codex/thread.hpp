// The settings an agent-runtime thread carries (approval, review, sandbox, model routing, working
// folder) and the thread a turn runs on.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "codex/config.hpp"
#include "core/error.hpp"

namespace tavrin::codex {

// "readOnly", "workspaceWrite", "dangerFullAccess": what the runtime reports and settings updates send.
std::string_view sandbox_policy_type(SandboxMode mode);

// "on-request", "never" or {"granular": {...}} with the five flags in their fixed order.
nlohmann::ordered_json approval_policy_value(const ApprovalPolicy& policy);

struct CodexThreadSettings {
  std::string cwd = {};
  std::optional<std::string> routing_target = {};
  std::optional<std::string> effort = {};
  bool no_workspace = false;
  bool offer_dynamic_tools = true;
  bool auto_reviewer = false;
  SandboxMode sandbox = SandboxMode::workspace_write;
  ApprovalPolicy approval_policy = {};
};

// The chat's approval mode as thread settings: "ask-for-approval", "approve-for-me", "full-access";
// any other id gives "Select a supported action approval mode before sending a message.".
[[nodiscard]] Status apply_approval_mode(std::string_view mode_id, CodexThreadSettings& settings);

// The runtime thread a turn runs on.
struct ResolvedThread {
  std::string thread_id;
  std::string model;
  // Started for this turn: the runtime does not know the chat's history.
  bool fresh = false;
};

}  // namespace tavrin::codex
