// The settings an agent-runtime thread carries (approval, review, sandbox, model routing, working
// folder) and the thread a turn runs on.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "codex/config.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {

class AppServerClient;
class AppServerEventReceiver;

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

// The routing-target header of a routing choice {"kind":"model","providerId","modelId"} or
// {"kind":"strategy","strategyId"}: "<provider>:<model>" or "strategy:<id>"; none for anything else.
std::optional<std::string> routing_target_header(const nlohmann::json* choice);

// The params of thread/start (thread/resume adds "threadId"): working folder, approval, reviewer,
// sandbox, the dynamic tool, the model and the routing headers.
nlohmann::ordered_json thread_start_params(const CodexThreadSettings& settings, const std::string& chat_thread_id);
// "strategy:auto" for a well-formed routing target (the real choice travels in the header).
std::optional<std::string> requested_model_value(const CodexThreadSettings& settings);
std::string effective_thread_model(const CodexThreadSettings& settings, const nlohmann::json& reply);
// "Codex did not apply the requested action approval settings; the turn was not started." unless the
// reported approval policy, reviewer, sandbox type and (workspace-write) network access match.
[[nodiscard]] Status check_applied_approval_settings(const CodexThreadSettings& settings, const nlohmann::json& reported);
std::optional<std::string> started_thread_id(const nlohmann::json& reply);
nlohmann::ordered_json thread_sandbox_policy(SandboxMode mode);
nlohmann::ordered_json rerod_call_tool_definition();

// Brings a running thread to the settings with "thread/settings/update" and waits on `events` (the
// caller's subscription to the thread) for "thread/settings/updated", checking what it reports. Has no
// time limit of its own. Fails with the call's error text, "Codex disconnected before confirming action
// approval settings.", the settings check's text, or "Codex did not apply the selected model; the turn
// was not started." when the expected model was not confirmed.
[[nodiscard]] Task<Status> apply_thread_settings(AppServerClient& client, std::string runtime_thread_id,
                                                 CodexThreadSettings settings, nlohmann::ordered_json sandbox_policy,
                                                 std::optional<std::string> expected_model,
                                                 AppServerEventReceiver& events);
// Lets the runtime unload a thread this connection no longer needs: "thread/unsubscribe" drops the
// connection's subscription, and the runtime then unloads the idle thread, ending the MCP server processes
// it started for it; a later "thread/resume" loads it again as after a restart. Waits up to `close_wait` for
// "thread/closed", then forgets what the connection kept for the thread. A thread the runtime had not
// loaded, or this connection not subscribed, is released already. Fails with the call's error text, or a
// timeout error when the thread did not close in time.
[[nodiscard]] Task<Status> release_runtime_thread(AppServerClient& client, std::string runtime_thread_id,
                                                  std::chrono::milliseconds close_wait);

// The runtime thread a turn runs on.
struct ResolvedThread {
  std::string thread_id;
  std::string model;
  // Started for this turn: the runtime does not know the chat's history.
  bool fresh = false;
};

}  // namespace tavrin::codex
