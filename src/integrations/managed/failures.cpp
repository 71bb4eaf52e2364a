#include "core/json.hpp"
#include "integrations/managed/failures.hpp"

namespace tavrin::integrations::managed {

using nlohmann::json;

std::string ManagedIntegrationFailure::error_text() const {
  if (kind != Kind::json_rpc) return text;
  return IntegrationRequestError{.kind = RequestErrorKind::provider, .text = {}, .rpc_error = rpc_error}.error_text();
}

ManagedIntegrationFailure service_message_error(std::string text) {
  return ManagedIntegrationFailure{.kind = ManagedIntegrationFailure::Kind::message, .text = std::move(text), .rpc_error = {}};
}

ManagedIntegrationFailure provider_error_to_service_error(const IntegrationRequestError& error) {
  switch (error.kind) {
    case RequestErrorKind::provider:
      return ManagedIntegrationFailure{.kind = ManagedIntegrationFailure::Kind::json_rpc, .text = {}, .rpc_error = error.rpc_error};
    case RequestErrorKind::refused:
      return ManagedIntegrationFailure{.kind = ManagedIntegrationFailure::Kind::rate_limited, .text = error.text, .rpc_error = {}};
    case RequestErrorKind::failed: break;
  }
  return service_message_error(error.text);
}

std::string truncate_status_text(std::string_view text) {
  std::size_t characters = 0;
  std::size_t cut = text.size();
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    ++characters;
    if (characters == 512) cut = at;
    if (characters > 512) return std::string(text.substr(0, cut)) + "\u2026";
  }
  return std::string(text);
}

bool tool_is_read_only(const json& tool) {
  if (!tool.is_object()) return false;
  auto annotations = tool.find("annotations");
  if (annotations == tool.end() || !annotations->is_object()) return false;
  auto hint = annotations->find("readOnlyHint");
  return hint != annotations->end() && hint->is_boolean() && hint->get<bool>();
}

Result<std::string> require_connection_id(const json& arguments) {
  if (arguments.is_object()) {
    auto id = arguments.find("connection_id");
    if (id != arguments.end() && id->is_string()) return id->get<std::string>();
  }
  return fail("connection_id is required");
}

Result<json> parse_linear_tool_result(const json& result) {
  if (result.is_object()) {
    if (auto error = result.find("isError"); error != result.end() && error->is_boolean() && error->get<bool>()) {
      return fail("Linear rejected the request. Check the connection in Integrations.");
    }
    if (auto structured = result.find("structuredContent"); structured != result.end() && !structured->is_null()) {
      return *structured;
    }
  }
  auto content = result.is_object() ? result.find("content") : result.end();
  if (!result.is_object() || content == result.end() || !content->is_array()) return result;
  for (const json& item : *content) {
    if (!item.is_object() || !item.contains("text") || !item["text"].is_string()) continue;
    json parsed = parse_json_or_discarded(item["text"].get_ref<const std::string&>());
    if (!parsed.is_discarded()) return parsed;
  }
  return fail("Linear returned an unsupported response. Existing tasks were kept.");
}

}  // namespace tavrin::integrations::managed
