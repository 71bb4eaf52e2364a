#include "codex/turn/approvals.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "mcp/catalog.hpp"

namespace tavrin::codex::turn {

using nlohmann::json;

ApprovalPrompt::ApprovalPrompt() = default;
ApprovalPrompt::~ApprovalPrompt() = default;
ApprovalPrompt::ApprovalPrompt(const ApprovalPrompt&) = default;
ApprovalPrompt& ApprovalPrompt::operator=(const ApprovalPrompt&) = default;
ApprovalPrompt::ApprovalPrompt(ApprovalPrompt&&) noexcept = default;
ApprovalPrompt& ApprovalPrompt::operator=(ApprovalPrompt&&) noexcept = default;

std::string_view approval_kind_value(ApprovalKind kind) {
  switch (kind) {
    case ApprovalKind::command: return "command";
    case ApprovalKind::file_change: return "fileChange";
    case ApprovalKind::permissions: return "permissions";
    case ApprovalKind::user_input: return "userInput";
    case ApprovalKind::mcp_elicitation: return "mcpElicitation";
  }
  return "command";
}

namespace {

constexpr std::array<std::string_view, 5> kDecisionNames = {"accept", "acceptForSession", "acceptAlways", "decline",
                                                            "cancel"};

const json kNullValue = nullptr;

const json& field(const json& value, std::string_view key) {
  if (!value.is_object()) return kNullValue;
  auto it = value.find(key);
  return it == value.end() ? kNullValue : *it;
}

template <class Json>
bool is_text(const Json& value, std::string_view key, std::string_view expected) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_string() && it->template get_ref<const std::string&>() == expected;
}

void copy_present(const json& from, std::string_view key, std::string_view as, UiChunk& to) {
  if (from.is_object() && from.contains(key)) to[std::string(as)] = UiChunk(from[std::string(key)]);
}

bool persist_names(const json& persist, std::string_view name) {
  if (persist.is_string()) return persist.get_ref<const std::string&>() == name;
  if (!persist.is_array()) return false;
  return std::any_of(persist.begin(), persist.end(),
                     [&](const json& e) { return e.is_string() && e.get_ref<const std::string&>() == name; });
}

// A form elicitation that only asks whether an MCP tool may run.
bool is_mcp_tool_call_approval(const json& params) {
  if (!is_text(params, "mode", "form") || !params.contains("_meta")) return false;
  if (!is_text(field(params, "_meta"), "codex_approval_kind", "mcp_tool_call")) return false;
  const json& schema = field(params, "requestedSchema");
  if (schema.is_null()) return true;
  if (!schema.is_object() || !is_text(schema, "type", "object")) return false;
  const json& properties = field(schema, "properties");
  return properties.is_object() && properties.empty();
}

std::vector<std::string> listed_decisions(const json& params, std::vector<std::string> defaults) {
  const json& listed = field(params, "availableDecisions");
  if (!listed.is_array()) return defaults;
  std::vector<std::string> out;
  for (const auto& element : listed) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// "Allow the <server> MCP server to run tool "<name>"?"
std::optional<std::string> tool_from_message(const json& params) {
  const json& server = field(params, "serverName");
  const json& message = field(params, "message");
  if (!server.is_string() || !message.is_string()) return std::nullopt;
  std::string prefix = "Allow the " + server.get<std::string>() + " MCP server to run tool \"";
  const auto& text = message.get_ref<const std::string&>();
  if (!text.starts_with(prefix) || !text.ends_with("\"?")) return std::nullopt;
  if (text.size() < prefix.size() + 2) return std::nullopt;
  std::string name = text.substr(prefix.size(), text.size() - prefix.size() - 2);
  if (name.empty()) return std::nullopt;
  return name;
}

constexpr std::array<std::string_view, 6> kNarrowUnattendedTools = {
    "tavrin_recall", "tavrin_log_get", "tavrin_page_get", "tavrin_page_put", "tavrin_digest_cursor_get",
    "tavrin_digest_cursor_put"};

}  // namespace

std::string_view decision_name(Decision decision) { return kDecisionNames[static_cast<std::size_t>(decision)]; }

std::optional<Decision> parse_decision(std::string_view name) {
  for (std::size_t i = 0; i < kDecisionNames.size(); ++i) {
    if (kDecisionNames[i] == name) return static_cast<Decision>(i);
  }
  return std::nullopt;
}

std::optional<ApprovalPrompt> build_approval_prompt(const json& request_id, std::string_view method,
                                                    const json& params) {
  ApprovalPrompt prompt;
  if (method == "item/commandExecution/requestApproval") {
    prompt.kind = ApprovalKind::command;
    prompt.available_decisions = listed_decisions(params, {"accept", "cancel"});
  } else if (method == "item/fileChange/requestApproval") {
    prompt.kind = ApprovalKind::file_change;
    prompt.available_decisions = listed_decisions(params, {"accept", "decline", "cancel"});
  } else if (method == "item/permissions/requestApproval") {
    prompt.kind = ApprovalKind::permissions;
    prompt.available_decisions = {"accept", "decline"};
  } else if (method == "item/tool/requestUserInput") {
    prompt.kind = ApprovalKind::user_input;
    prompt.available_decisions = listed_decisions(params, {});
  } else if (method == "mcpServer/elicitation/request") {
    prompt.kind = ApprovalKind::mcp_elicitation;
    if (is_mcp_tool_call_approval(params)) {
      const json& persist = field(field(params, "_meta"), "persist");
      prompt.available_decisions.push_back("accept");
      if (persist_names(persist, "session")) prompt.available_decisions.push_back("acceptForSession");
      if (persist_names(persist, "always")) prompt.available_decisions.push_back("acceptAlways");
      prompt.available_decisions.push_back("cancel");
    } else {
      prompt.available_decisions = {"decline", "cancel"};
    }
  } else {
    return std::nullopt;
  }
  prompt.request_id = request_id;

  UiChunk payload = UiChunk::object();
  payload["approvalKind"] = approval_kind_value(prompt.kind);
  for (const char* key : {"reason", "itemId", "threadId", "turnId", "cwd"}) copy_present(params, key, key, payload);
  switch (prompt.kind) {
    case ApprovalKind::command:
      for (const char* key : {"command", "parsedCmd", "cwd", "networkApprovalContext"}) {
        copy_present(params, key, key, payload);
      }
      break;
    case ApprovalKind::file_change:
      for (const char* key : {"fileChanges", "changes", "grantRoot"}) copy_present(params, key, key, payload);
      break;
    case ApprovalKind::permissions:
      for (const char* key : {"additionalPermissions", "permissions"}) copy_present(params, key, key, payload);
      break;
    case ApprovalKind::user_input:
      for (const char* key : {"questions", "toolName"}) copy_present(params, key, key, payload);
      break;
    case ApprovalKind::mcp_elicitation: {
      for (const char* key : {"serverName", "mode", "message"}) copy_present(params, key, key, payload);
      const json& meta = field(params, "_meta");
      copy_present(meta, "tool_name", "toolName", payload);
      copy_present(meta, "tool_title", "toolTitle", payload);
      copy_present(meta, "tool_description", "toolDescription", payload);
      copy_present(meta, "tool_params_display", "toolParamsDisplay", payload);
      if (!payload.contains("toolName")) {
        if (auto name = tool_from_message(params)) payload["toolName"] = *name;
      }
      break;
    }
  }
  prompt.payload = std::move(payload);
  return prompt;
}

UiChunk approval_prompt_chunk(const ApprovalPrompt& prompt, std::string_view key) {
  UiChunk data = prompt.payload.is_object() ? prompt.payload : UiChunk::object();
  data["requestId"] = key;
  data["protocol"] = "codex";
  if (prompt.kind != ApprovalKind::user_input) data["availableDecisions"] = prompt.available_decisions;
  return data_chunk(prompt.kind == ApprovalKind::user_input ? "data-user-input-request" : "data-approval-request", key,
                    std::move(data));
}

bool prompt_offers(const ApprovalPrompt& prompt, Decision decision) {
  if (prompt.kind == ApprovalKind::user_input) return false;
  if (decision == Decision::accept_always && prompt.kind != ApprovalKind::mcp_elicitation) return false;
  auto name = decision_name(decision);
  return std::find(prompt.available_decisions.begin(), prompt.available_decisions.end(), name) !=
         prompt.available_decisions.end();
}

json approval_reply_result(const ApprovalPrompt& prompt, Decision decision) {
  json result = json::object();
  switch (prompt.kind) {
    case ApprovalKind::mcp_elicitation:
      result["action"] = decision == Decision::decline  ? "decline"
                         : decision == Decision::cancel ? "cancel"
                                                        : "accept";
      result["content"] = nullptr;
      result["_meta"] = nullptr;
      if (decision == Decision::accept_for_session) result["_meta"] = json{{"persist", "session"}};
      if (decision == Decision::accept_always) result["_meta"] = json{{"persist", "always"}};
      break;
    case ApprovalKind::permissions:
      result["permissions"] = json::object();
      if (decision == Decision::accept && prompt.payload.is_object() && prompt.payload.contains("permissions")) {
        result["permissions"] = json(prompt.payload["permissions"]);
      }
      result["scope"] = "turn";
      break;
    default:
      result["decision"] = decision_name(decision);
      break;
  }
  return result;
}

bool memory_tool_specs(std::string_view name) { return mcp::is_own_mcp_tool(name); }

bool auto_answer_unattended(bool wide_acceptance, const ApprovalPrompt& prompt) {
  if (prompt.kind == ApprovalKind::user_input) return false;
  if (std::find(prompt.available_decisions.begin(), prompt.available_decisions.end(), "accept") ==
      prompt.available_decisions.end()) {
    return false;
  }
  if (prompt.kind != ApprovalKind::mcp_elicitation) return false;
  if (!is_text(prompt.payload, "serverName", "tavrin")) return false;
  if (!prompt.payload.contains("toolName") || !prompt.payload["toolName"].is_string()) return false;
  auto tool = prompt.payload["toolName"].get<std::string>();
  if (wide_acceptance) return memory_tool_specs(tool);
  return std::find(kNarrowUnattendedTools.begin(), kNarrowUnattendedTools.end(), tool) != kNarrowUnattendedTools.end();
}

}  // namespace tavrin::codex::turn
