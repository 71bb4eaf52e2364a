#include "integrations/bridge_request.hpp"

#include "core/json.hpp"

namespace tavrin::integrations {

Result<BridgeToolRequest> read_bridge_tool_request(std::string_view body) {
  // The strict reader refuses a repeated member: which of two tool names was meant is unknowable.
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::json value, parse_json_strict(body));
  if (!value.is_object()) return fail("invalid type: expected struct Request");
  BridgeToolRequest request;
  for (const char* key : {"request_id", "name"}) {
    auto it = value.find(key);
    if (it == value.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  }
  auto arguments = value.find("arguments");
  if (arguments == value.end()) return fail("missing field `arguments`");
  request.request_id = value["request_id"].get<std::string>();
  request.name = value["name"].get<std::string>();
  request.arguments = std::move(*arguments);
  return request;
}

Result<std::string> read_bridge_cancel_request(std::string_view body) {
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::json value, parse_json_strict(body));
  if (value.is_array()) {
    if (value.size() != 1 || !value[0].is_string()) return fail("invalid type: expected struct CancelRequest");
    return value[0].get<std::string>();
  }
  if (!value.is_object()) return fail("invalid type: expected struct CancelRequest");
  auto id = value.find("request_id");
  if (id == value.end()) return fail("missing field `request_id`");
  if (!id->is_string()) return fail("invalid type for `request_id`: expected a string");
  return id->get<std::string>();
}

}  // namespace tavrin::integrations
