#include "codex/thread.hpp"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"
#include "core/text.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::codex {

std::string_view sandbox_policy_type(SandboxMode mode) {
  for (const SandboxModeNames& names : kSandboxModeNames) {
    if (names.mode == mode) return names.policy_type;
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

std::optional<std::string> routing_target_header(const nlohmann::json* choice) {
  if (choice == nullptr || !choice->is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::string {
    auto it = choice->find(key);
    return it != choice->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string kind = text("kind");
  if (kind == "model") {
    const std::string provider = text("providerId");
    const std::string model = text("modelId");
    if (provider.empty() || model.empty()) return std::nullopt;
    return provider + ":" + model;
  }
  if (kind == "strategy") {
    const std::string strategy = text("strategyId");
    if (strategy.empty()) return std::nullopt;
    return "strategy:" + strategy;
  }
  return std::nullopt;
}

namespace {

std::string_view reviewer_value(const CodexThreadSettings& settings) {
  return settings.auto_reviewer ? "auto_review" : "user";
}

// A working folder below the profile folder whose nearest repository root is the profile folder or
// above it: the runtime must not take the whole home for the project.
bool home_is_project_root(const std::string& cwd) {
  Result<std::filesystem::path> profile = platform::home_dir();
  if (!profile) return false;
  std::error_code error;
  const std::filesystem::path home = std::filesystem::canonical(*profile, error);
  if (error) return false;
  const std::filesystem::path folder = std::filesystem::canonical(cwd, error);
  if (error) return false;
  const auto inside = [](const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end();
  };
  if (folder == home || !inside(folder, home)) return false;
  for (std::filesystem::path at = folder;; at = at.parent_path()) {
    std::error_code probe;
    (void)std::filesystem::symlink_status(at / ".git", probe);
    if (!probe) return inside(home, at);
    if (at == at.root_path() || at.parent_path() == at) return false;
  }
}

}  // namespace

nlohmann::ordered_json rerod_call_tool_definition() {
  nlohmann::ordered_json tool = nlohmann::ordered_json::object();
  tool["name"] = "rerod_call";
  tool["description"] =
      "Call any tool advertised by a connected Rerod account. Tools explicitly marked read-only by Rerod run without "
      "approval, including in background runs. All other calls require manual approval of the exact request in "
      "Tavrin and cannot run unattended. Use integrations.list/schema to discover available tools and their inputs. "
      "Templates and workflows remain managed by Rerod.";
  tool["inputSchema"] = nlohmann::ordered_json::parse(
      R"({"type":"object","additionalProperties":false,"properties":{"connection_id":{"type":"string"},"tool":{"type":"string"},"arguments":{"type":"object"}},"required":["connection_id","tool","arguments"]})");
  return tool;
}

std::optional<std::string> requested_model_value(const CodexThreadSettings& settings) {
  if (!settings.routing_target) return std::nullopt;
  const std::string& target = *settings.routing_target;
  const std::size_t colon = target.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == target.size()) return target;
  return std::string("strategy:auto");
}

std::string effective_thread_model(const CodexThreadSettings& settings, const nlohmann::json& reply) {
  if (settings.routing_target) return requested_model_value(settings).value_or("");
  if (reply.is_object()) {
    auto model = reply.find("model");
    // Unicode white space: a model of no-break or ideographic spaces names no model either.
    if (model != reply.end() && model->is_string() && !trim_unicode_space(model->get_ref<const std::string&>()).empty()) {
      return model->get<std::string>();
    }
  }
  return "strategy:auto";
}

nlohmann::ordered_json thread_start_params(const CodexThreadSettings& settings, const std::string& chat_thread_id) {
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  params["cwd"] = settings.cwd;
  params["approvalPolicy"] = approval_policy_value(settings.approval_policy);
  params["approvalsReviewer"] = reviewer_value(settings);
  params["sandbox"] = sandbox_mode_value(settings.sandbox);
  if (settings.offer_dynamic_tools) params["dynamicTools"] = nlohmann::ordered_json::array({rerod_call_tool_definition()});
  if (auto model = requested_model_value(settings)) params["model"] = *model;
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  if (settings.no_workspace || home_is_project_root(settings.cwd)) config["project_root_markers"] = nlohmann::ordered_json::array();
  if (settings.routing_target) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    headers["x-tavrin-routing-target"] = *settings.routing_target;
    headers["x-tavrin-thread-id"] = chat_thread_id;
    config["model_providers.tavrin.http_headers"] = std::move(headers);
  }
  if (!config.empty()) params["config"] = std::move(config);
  return params;
}

Status check_applied_approval_settings(const CodexThreadSettings& settings, const nlohmann::json& reported) {
  const auto refused = [] {
    return fail("Codex did not apply the requested action approval settings; the turn was not started.");
  };
  const auto member = [&](const nlohmann::json& object, const char* key) -> nlohmann::json {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nlohmann::json(nullptr) : *it;
  };
  if (member(reported, "approvalPolicy") != nlohmann::json(approval_policy_value(settings.approval_policy))) {
    return refused();
  }
  if (member(reported, "approvalsReviewer") != nlohmann::json(reviewer_value(settings))) return refused();
  const nlohmann::json sandbox = member(reported, "sandbox");
  if (member(sandbox, "type") != nlohmann::json(sandbox_policy_type(settings.sandbox))) return refused();
  if (settings.sandbox == SandboxMode::workspace_write && member(sandbox, "networkAccess") != nlohmann::json(false)) {
    return refused();
  }
  return {};
}

std::optional<std::string> started_thread_id(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto thread = reply.find("thread");
  if (thread == reply.end() || !thread->is_object()) return std::nullopt;
  auto id = thread->find("id");
  if (id == thread->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

nlohmann::ordered_json thread_sandbox_policy(SandboxMode mode) {
  nlohmann::ordered_json policy = nlohmann::ordered_json::object();
  policy["type"] = sandbox_policy_type(mode);
  if (mode == SandboxMode::workspace_write) {
    policy["writableRoots"] = nlohmann::ordered_json::array();
    policy["networkAccess"] = false;
    policy["excludeTmpdirEnvVar"] = false;
    policy["excludeSlashTmp"] = false;
  }
  return policy;
}

Task<Status> apply_thread_settings(AppServerClient& client, std::string runtime_thread_id, CodexThreadSettings settings,
                                   nlohmann::ordered_json sandbox_policy, std::optional<std::string> expected_model,
                                   AppServerEventReceiver& events) {
  nlohmann::json params = nlohmann::json::object();
  params["threadId"] = std::move(runtime_thread_id);
  params["approvalPolicy"] = nlohmann::json(approval_policy_value(settings.approval_policy));
  params["approvalsReviewer"] = reviewer_value(settings);
  params["sandboxPolicy"] = nlohmann::json(std::move(sandbox_policy));
  params["model"] = expected_model ? nlohmann::json(*expected_model) : nlohmann::json(nullptr);
  params["cwd"] = settings.cwd;
  params["effort"] = settings.effort ? nlohmann::json(*settings.effort) : nlohmann::json(nullptr);
  Task<AppServerResult<nlohmann::json>> updating =
      app_server_request(client, "thread/settings/update", std::move(params));
  AppServerResult<nlohmann::json> updated = co_await std::move(updating);
  if (!updated) co_return fail(call_error_text(updated.error()));

  for (;;) {
    std::optional<AppServerEvent> event = co_await events.next();
    if (!event) co_return fail("Codex disconnected before confirming action approval settings.");
    if (event->is_request() || event->method() != "thread/settings/updated") continue;
    const nlohmann::json& event_params = event->params();
    nlohmann::json reported = nlohmann::json::object();
    if (event_params.is_object()) {
      auto settings_it = event_params.find("threadSettings");
      if (settings_it != event_params.end() && settings_it->is_object()) reported = *settings_it;
    }
    auto policy = reported.find("sandboxPolicy");
    reported["sandbox"] = policy == reported.end() ? nlohmann::json(nullptr) : *policy;
    Status checked = check_applied_approval_settings(settings, reported);
    if (!checked) co_return checked;
    if (expected_model) {
      auto model = reported.find("model");
      if (model == reported.end() || !model->is_string() || model->get_ref<const std::string&>() != *expected_model) {
        co_return fail("Codex did not apply the selected model; the turn was not started.");
      }
    }
    co_return Status{};
  }
}

namespace {

Task<Status> await_thread_closed(AppServerEventReceiver& events) {
  for (;;) {
    std::optional<AppServerEvent> event = co_await events.next();
    if (!event) co_return fail("Codex disconnected before the thread closed");
    if (!event->is_request() && event->method() == "thread/closed") co_return Status{};
  }
}

}  // namespace

Task<Status> release_runtime_thread(AppServerClient& client, std::string runtime_thread_id,
                                    std::chrono::milliseconds close_wait) {
  // Listening before the request: the runtime closes the thread right after its answer.
  AppServerEventReceiver events = subscribe_thread_events(client, runtime_thread_id);
  nlohmann::json params = {{"threadId", runtime_thread_id}};
  Task<AppServerResult<nlohmann::json>> unsubscribing = app_server_request(client, "thread/unsubscribe", std::move(params));
  AppServerResult<nlohmann::json> answered = co_await std::move(unsubscribing);
  Status released;
  if (!answered) {
    released = fail(call_error_text(answered.error()));
  } else if (answered->is_object() && answered->value("status", nlohmann::json()) == "unsubscribed") {
    Task<Status> closing = with_timeout(await_thread_closed(events), close_wait);
    released = co_await std::move(closing);
  }
  unsubscribe_thread_events(client, runtime_thread_id);
  co_return released;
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
