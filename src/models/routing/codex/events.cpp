#include "models/routing/codex/events.hpp"
#include "core/json.hpp"

namespace tavrin::models::routing::codex {
namespace {

using nlohmann::json;

const std::string* string_at(const json& value, const char* key) {
  const json* found = json_member(value, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::string text_or_empty(const json& value, const char* key) {
  const std::string* text = string_at(value, key);
  return text ? *text : std::string();
}

std::optional<std::uint64_t> unsigned_at(const json& value, const char* key) {
  const json* found = json_member(value, key);
  if (!found || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto number = found->get<std::int64_t>();
  if (number < 0) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

json chunk_with(json delta, json finish_reason) {
  json choice = json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = std::move(finish_reason);
  json chunk = json::object();
  chunk["object"] = "chat.completion.chunk";
  chunk["choices"] = json::array({std::move(choice)});
  return chunk;
}

json tool_call_arguments_chunk(std::uint64_t index, std::string_view arguments) {
  json function = json::object();
  function["arguments"] = arguments;
  json call = json::object();
  call["index"] = index;
  call["function"] = std::move(function);
  json delta = json::object();
  delta["tool_calls"] = json::array({std::move(call)});
  return chunk_with(std::move(delta), nullptr);
}

}  // namespace

std::string_view provider_failure_message(const json& event) {
  if (const json* response = json_member(event, "response")) {
    if (const json* error = json_member(*response, "error")) {
      if (const std::string* message = string_at(*error, "message")) return *message;
    }
  }
  if (const json* error = json_member(event, "error")) {
    if (const std::string* message = string_at(*error, "message")) return *message;
  }
  if (const std::string* message = string_at(event, "message")) return *message;
  return kProviderFailure;
}

json chat_content_chunk(std::string_view text) {
  json delta = json::object();
  delta["content"] = text;
  return chunk_with(std::move(delta), nullptr);
}

json chat_tool_call_start_chunk(std::uint64_t index, std::string_view call_id, std::string_view name) {
  json function = json::object();
  function["name"] = name;
  function["arguments"] = "";
  json call = json::object();
  call["index"] = index;
  call["id"] = call_id;
  call["type"] = "function";
  call["function"] = std::move(function);
  json delta = json::object();
  delta["tool_calls"] = json::array({std::move(call)});
  return chunk_with(std::move(delta), nullptr);
}

std::uint64_t codex_output_index(const json& event) { return unsigned_at(event, "output_index").value_or(0); }

std::optional<UsagePair> codex_usage_pair(const json& usage) {
  auto input = unsigned_at(usage, "input_tokens");
  if (!input) return std::nullopt;
  return UsagePair{*input, unsigned_at(usage, "output_tokens").value_or(0)};
}

bool has_function_call_item(const json& output) {
  if (!output.is_array()) return false;
  for (const json& item : output) {
    const std::string* type = string_at(item, "type");
    if (type && *type == "function_call") return true;
  }
  return false;
}

std::optional<json> codex_tool_calls(const json& output) {
  if (!output.is_array()) return std::nullopt;
  json calls = json::array();
  for (const json& item : output) {
    const std::string* type = string_at(item, "type");
    if (!type || *type != "function_call") continue;
    json function = json::object();
    function["name"] = text_or_empty(item, "name");
    function["arguments"] = text_or_empty(item, "arguments");
    json call = json::object();
    // Unlike a streamed start chunk, the id never falls back to the item's own id.
    call["id"] = text_or_empty(item, "call_id");
    call["type"] = "function";
    call["function"] = std::move(function);
    calls.push_back(std::move(call));
  }
  if (calls.empty()) return std::nullopt;
  return calls;
}

CodexEventOutcome parse_codex_events(const json& event) {
  CodexEventOutcome outcome;
  const std::string* type = string_at(event, "type");
  if (!type) return outcome;
  if (*type == "error" || *type == "response.failed") {
    outcome.chunk = chat_content_chunk("\n\n[error] " + std::string(provider_failure_message(event)));
    outcome.final = true;
  } else if (*type == "response.completed") {
    const json* response = json_member(event, "response");
    const json* output = response ? json_member(*response, "output") : nullptr;
    const bool tools = output && has_function_call_item(*output);
    outcome.chunk = chunk_with(json::object(), tools ? "tool_calls" : "stop");
    outcome.final = true;
    if (const json* usage = response ? json_member(*response, "usage") : nullptr) outcome.usage = codex_usage_pair(*usage);
  } else if (*type == "response.output_text.delta") {
    outcome.chunk = chat_content_chunk(text_or_empty(event, "delta"));
  } else if (*type == "response.output_item.added") {
    const json* item = json_member(event, "item");
    const std::string* item_type = item ? string_at(*item, "type") : nullptr;
    if (item_type && *item_type == "function_call") {
      const json* id = json_member(*item, "call_id");
      if (!id) id = json_member(*item, "id");
      const std::string call_id = id && id->is_string() ? id->get<std::string>() : std::string();
      outcome.chunk = chat_tool_call_start_chunk(codex_output_index(event), call_id, text_or_empty(*item, "name"));
    }
  } else if (*type == "response.function_call_arguments.delta") {
    outcome.chunk = tool_call_arguments_chunk(codex_output_index(event), text_or_empty(event, "delta"));
  }
  return outcome;
}

BackendCompletion codex_completion_from_response(const json& response, std::string_view requested_model) {
  BackendCompletion completion;
  const json* output = json_member(response, "output");
  if (const std::string* text = string_at(response, "output_text")) {
    completion.content = *text;
  } else if (output && output->is_array()) {
    std::string joined;
    for (const json& item : *output) {
      const json* content = json_member(item, "content");
      if (!content || !content->is_array()) continue;
      for (const json& part : *content) {
        if (const std::string* text = string_at(part, "text")) joined += *text;
      }
    }
    if (!joined.empty()) completion.content = std::move(joined);
  }
  if (output) completion.tool_calls = codex_tool_calls(*output);
  const std::string* model = string_at(response, "model");
  completion.model = model ? *model : std::string(requested_model);
  if (const json* usage = json_member(response, "usage")) {
    completion.input_tokens = unsigned_at(*usage, "input_tokens").value_or(0);
    completion.output_tokens = unsigned_at(*usage, "output_tokens").value_or(0);
    if (const json* details = json_member(*usage, "output_tokens_details")) {
      completion.reasoning_output_tokens = unsigned_at(*details, "reasoning_tokens").value_or(0);
    }
  }
  completion.finish_reason = completion.tool_calls ? "tool_calls" : "stop";
  return completion;
}

}  // namespace tavrin::models::routing::codex
