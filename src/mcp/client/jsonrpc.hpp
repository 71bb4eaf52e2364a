// The JSON-RPC 2.0 messages an MCP client meets: what kind a server's message is, and request ids, which
// are signed 64-bit integers or texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tavrin::mcp::client {

using RequestId = std::variant<std::int64_t, std::string>;

enum class MessageKind { request, notification, response, error_response };

// Nothing when `value` is no JSON-RPC 2.0 message. An error response may carry a null id or none.
std::optional<MessageKind> message_kind(const nlohmann::json& value);

// The message's id when it is an integer that fits 64 bits or a text.
std::optional<RequestId> message_id(const nlohmann::json& value);
nlohmann::json id_json(const RequestId& id);
// An integer in decimal, a text as it is.
std::string id_text(const RequestId& id);

// Whether a received id answers a request sent under `expected`: integers by value, texts byte by byte, and
// a text holding a decimal integer (one optional sign, digits only) for an integer.
bool id_matches(const RequestId& expected, const nlohmann::json& received);

nlohmann::json request_message(const RequestId& id, std::string_view method, nlohmann::json params);
nlohmann::json notification_message(std::string_view method, nlohmann::json params = nullptr);
nlohmann::json result_message(const nlohmann::json& id, nlohmann::json result);
nlohmann::json error_message(const nlohmann::json& id, int code, std::string message);

}  // namespace tavrin::mcp::client
