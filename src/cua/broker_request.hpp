// One request line of the computer-use broker, as an agent process writes it: a JSON object with the
// broker's token, the calling session, the tool's name and its arguments.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavrin::cua {

struct BrokerRequest {
  std::string token;
  std::string session_id;
  std::string tool_name;
  nlohmann::json arguments;
};

// Strict JSON (no repeated member, bounded nesting) with all four members, the first three
// strings; the refusal names the first member that fails.
Result<BrokerRequest> parse_broker_request(std::string_view text);
// The request line without its line feed: compact JSON with the members token, session_id, tool_name and
// arguments in that order.
std::string serialize_broker_request(const BrokerRequest& request);

}  // namespace tavrin::cua
