// The tool request body of the integration bridge's `/v2/tools` route, once opened: which tool to run
// with which arguments, under the caller's request id (which a later `/v2/cancel` names).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavrin::integrations {

struct BridgeToolRequest {
  std::string request_id;
  std::string name;
  nlohmann::json arguments;  // any JSON value
};

// The body's JSON text: an object with `request_id` and `name` (texts) and `arguments`, all required;
// a repeated member refuses the body like a syntax error does (with the JSON reader's message); other
// members are ignored.
[[nodiscard]] Result<BridgeToolRequest> read_bridge_tool_request(std::string_view body);

// The `/v2/cancel` body: an object whose `request_id` is a text (other members ignored), or an array
// holding that text alone. Answers the id.
[[nodiscard]] Result<std::string> read_bridge_cancel_request(std::string_view body);

}  // namespace tavrin::integrations
