#include "codex/thread.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::codex {

std::string_view sandbox_policy_type(SandboxMode mode) {
  switch (mode) {
    case SandboxMode::read_only: return "readOnly";
    case SandboxMode::workspace_write: return "workspaceWrite";
    case SandboxMode::danger_full_access: return "dangerFullAccess";
  }
  return "workspaceWrite";
}

nlohmann::ordered_json approval_policy_value(const ApprovalPolicy& policy) {
  if (policy.kind == ApprovalPolicy::Kind::on_request) return "on-request";
  if (policy.kind == ApprovalPolicy::Kind::never) return "never";
  const GranularApproval& granular = policy.granular;
  nlohmann::ordered_json flags = nlohmann::ordered_json::object();
  flags["sandbox_approval"] = granular.sandbox_approval;
  flags["rules"] = granular.rules;
  flags["skill_approval"] = granular.skill_approval;
  flags["request_permissions"] = granular.request_permissions;
  flags["mcp_elicitations"] = granular.mcp_elicitations;
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["granular"] = std::move(flags);
  return value;
}

Status apply_approval_mode(std::string_view mode_id, CodexThreadSettings& settings) {
  if (mode_id == "ask-for-approval") {
    settings.approval_policy = ApprovalPolicy{ApprovalPolicy::Kind::on_request};
    settings.auto_reviewer = false;
    settings.sandbox = SandboxMode::workspace_write;
  } else if (mode_id == "approve-for-me") {
    settings.approval_policy = ApprovalPolicy{ApprovalPolicy::Kind::on_request};
    settings.auto_reviewer = true;
    settings.sandbox = SandboxMode::workspace_write;
  } else if (mode_id == "full-access") {
    settings.approval_policy = ApprovalPolicy{ApprovalPolicy::Kind::never};
    settings.auto_reviewer = false;
    settings.sandbox = SandboxMode::danger_full_access;
  } else {
    return fail("Select a supported action approval mode before sending a message.");
  }
  return {};
}

}  // namespace tavrin::codex
