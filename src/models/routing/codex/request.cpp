#include "models/routing/codex/request.hpp"

#include "models/providers/chat_wire.hpp"
#include "models/providers/provider_urls.hpp"

namespace tavrin::models::routing::codex {
namespace {

using nlohmann::json;

std::string string_or_empty(const json& value, const char* key) {
  if (!value.is_object()) return {};
  auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string message_text(const json& message) {
  auto content = message.find("content");
  if (content == message.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (content->is_array()) {
    for (const json& part : *content) text += string_or_empty(part, "text");
  }
  return text;
}

json function_call_item(const json& call) {
  json function = call.is_object() && call.contains("function") ? call["function"] : json();
  json item = json::object();
  item["type"] = "function_call";
  item["call_id"] = string_or_empty(call, "id");
  item["name"] = string_or_empty(function, "name");
  item["arguments"] = string_or_empty(function, "arguments");
  return item;
}

}  // namespace

json responses_message_item(std::string_view role, std::string_view part_type, std::string_view text) {
  json part = json::object();
  part["type"] = part_type;
  part["text"] = text;
  json item = json::object();
  item["type"] = "message";
  item["role"] = role;
  item["content"] = json::array({std::move(part)});
  return item;
}

json responses_body_from_chat(const json& chat) {
  json body = json::object();
  const bool object = chat.is_object();
  auto has = [&](const char* key) { return object && chat.contains(key); };
  if (has("model")) body["model"] = chat["model"];
  body["stream"] = has("stream") ? chat["stream"] : json(false);
  body["store"] = false;

  std::vector<std::string> instructions;
  json input = json::array();
  if (has("messages") && chat["messages"].is_array()) {
    for (const json& message : chat["messages"]) {
      const json* role_value = message.is_object() && message.contains("role") ? &message["role"] : nullptr;
      const std::string role = role_value && role_value->is_string() ? role_value->get<std::string>() : "user";
      const std::string text = message.is_object() ? message_text(message) : std::string();
      if (role == "system" || role == "developer") {
        if (!text.empty()) instructions.push_back(text);
      } else if (role == "assistant") {
        if (!text.empty()) input.push_back(responses_message_item("assistant", "output_text", text));
        if (message.contains("tool_calls") && message["tool_calls"].is_array()) {
          for (const json& call : message["tool_calls"]) input.push_back(function_call_item(call));
        }
      } else if (role == "tool") {
        json item = json::object();
        item["type"] = "function_call_output";
        item["call_id"] = string_or_empty(message, "tool_call_id");
        item["output"] = text;
        input.push_back(std::move(item));
      } else {
        input.push_back(responses_message_item("user", "input_text", text));
      }
    }
  }
  if (!instructions.empty()) {
    std::string joined;
    for (const std::string& text : instructions) {
      if (!joined.empty()) joined += "\n\n";
      joined += text;
    }
    body["instructions"] = std::move(joined);
  }
  body["input"] = std::move(input);
  if (has("tools") && chat["tools"].is_array() && !chat["tools"].empty()) body["tools"] = chat["tools"];
  for (const char* key : {"temperature", "top_p", "max_output_tokens", "reasoning"}) {
    if (has(key)) body[key] = chat[key];
  }
  if (!body.contains("reasoning") && has("reasoning_effort") && chat["reasoning_effort"].is_string()) {
    body["reasoning"] = json{{"effort", chat["reasoning_effort"]}};
  }
  if (!body.contains("max_output_tokens") && has("max_tokens")) body["max_output_tokens"] = chat["max_tokens"];
  return body;
}

Task<Result<HttpBodyStream>> send_codex_body(const CodexEndpoint& endpoint, std::string body, bool stream,
                                             std::optional<std::string> turn_state) {
  Result<providers::ProviderClient> chosen = providers::provider_client_for_url(endpoint.base_url);
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  HttpClientRequest request("POST", endpoint.base_url + "/responses");
  request.timeout = kCodexRequestLimit;
  request.set_header("Authorization", "Bearer " + endpoint.access_token, HeaderValue::sensitive);
  request.set_header("chatgpt-account-id", endpoint.account_id);
  request.set_header("Content-Type", "application/json");
  request.set_header("OpenAI-Beta", "responses=experimental");
  request.set_header("originator", "codex_cli_rs");
  request.set_header("User-Agent", "codex_cli_rs");
  if (stream) request.set_header("Accept", "text/event-stream");
  if (turn_state) request.set_header("x-codex-turn-state", std::move(*turn_state));
  request.body = std::move(body);
  co_return co_await chosen->client.open(std::move(request));
}

Task<Result<HttpBodyStream>> send_codex_request(const CodexEndpoint& endpoint, const json& body,
                                                std::optional<std::string> turn_state) {
  const bool stream = body.is_object() && body.contains("stream") && body["stream"] == true;
  std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  co_return co_await send_codex_body(endpoint, std::move(text), stream, std::move(turn_state));
}

Task<Result<HttpBodyStream>> send_codex_chat(const CodexEndpoint& endpoint, const json& messages,
                                             const std::optional<json>& tools, bool stream, const json& extra) {
  const json chat = providers::chat_completion_request_body(endpoint.model, messages, tools, stream, extra);
  const json body = responses_body_from_chat(chat);
  co_return co_await send_codex_request(endpoint, body, std::nullopt);
}

Task<Result<HttpBodyStream>> open_codex_stream(const CodexEndpoint& endpoint, const json& messages,
                                               const std::optional<json>& tools, const json& extra) {
  co_return co_await send_codex_chat(endpoint, messages, tools, true, extra);
}

}  // namespace tavrin::models::routing::codex
