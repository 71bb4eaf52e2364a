#include "mcp/client/jsonrpc.hpp"

#include <charconv>

namespace tavrin::mcp::client {

using nlohmann::json;

std::optional<MessageKind> message_kind(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto version = value.find("jsonrpc");
  if (version == value.end() || *version != "2.0") return std::nullopt;
  auto id = value.find("id");
  const bool has_id = id != value.end();
  const bool usable_id = has_id && (id->is_string() || id->is_number_integer());
  if (auto method = value.find("method"); method != value.end()) {
    if (!method->is_string()) return std::nullopt;
    auto params = value.find("params");
    if (params != value.end() && !params->is_object() && !params->is_null()) return std::nullopt;
    if (!has_id) return MessageKind::notification;
    return usable_id ? std::optional(MessageKind::request) : std::nullopt;
  }
  if (auto result = value.find("result"); result != value.end()) {
    if (value.contains("error") || !usable_id) return std::nullopt;
    return MessageKind::response;
  }
  auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  auto message = error->find("message");
  if (code == error->end() || !code->is_number_integer() || message == error->end() || !message->is_string()) {
    return std::nullopt;
  }
  if (has_id && !usable_id && !id->is_null()) return std::nullopt;
  return MessageKind::error_response;
}

std::optional<RequestId> message_id(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end()) return std::nullopt;
  if (id->is_string()) return RequestId(id->get<std::string>());
  if (id->is_number_unsigned()) {
    const auto n = id->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return RequestId(static_cast<std::int64_t>(n));
  }
  if (id->is_number_integer()) return RequestId(id->get<std::int64_t>());
  return std::nullopt;
}

json id_json(const RequestId& id) {
  if (const auto* n = std::get_if<std::int64_t>(&id)) return *n;
  return std::get<std::string>(id);
}

std::string id_text(const RequestId& id) {
  if (const auto* n = std::get_if<std::int64_t>(&id)) return std::to_string(*n);
  return std::get<std::string>(id);
}

bool id_matches(const RequestId& expected, const json& received) {
  if (received.is_string()) {
    const auto& text = received.get_ref<const std::string&>();
    if (const auto* wanted = std::get_if<std::string>(&expected)) return *wanted == text;
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty()) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
    }
    // Parsed with its sign so that the most negative value still fits.
    std::string signed_digits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
    if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return false;
    return value == std::get<std::int64_t>(expected);
  }
  if (!received.is_number_integer()) return false;
  const auto* wanted = std::get_if<std::int64_t>(&expected);
  if (!wanted) return false;
  if (received.is_number_unsigned()) {
    const auto n = received.get<std::uint64_t>();
    return *wanted >= 0 && n == static_cast<std::uint64_t>(*wanted);
  }
  return received.get<std::int64_t>() == *wanted;
}

json request_message(const RequestId& id, std::string_view method, json params) {
  json message = {{"jsonrpc", "2.0"}, {"id", id_json(id)}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

json notification_message(std::string_view method, json params) {
  json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

json result_message(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json error_message(const json& id, int code, std::string message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

}  // namespace tavrin::mcp::client
