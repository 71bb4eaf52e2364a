#include "memory/radar/route_answer.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::memory::radar {

using nlohmann::json;

RouteAnswer json_answer(int status, const json& value) {
  return {status, value.dump(-1, ' ', false, json::error_handler_t::replace)};
}

RouteAnswer request_shape_refusal(std::string_view reason) {
  return {422, "Failed to deserialize the JSON body into the target type: " + std::string(reason)};
}

const json* RequestReader::member(const char* key) const {
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

void RequestReader::fail(const char* key, const char* expected) {
  if (error.empty()) error = std::string(key) + ": invalid type: expected " + expected;
}

std::optional<std::string> RequestReader::text(const char* key) {
  const json* value = member(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) return fail(key, "a string"), std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> RequestReader::integer(const char* key) {
  const json* value = member(key);
  if (!value) return std::nullopt;
  if (!value->is_number_integer() || (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX))
    return fail(key, "an i64"), std::nullopt;
  return value->get<std::int64_t>();
}

std::optional<std::uint32_t> RequestReader::unsigned32(const char* key) {
  const json* value = member(key);
  if (!value) return std::nullopt;
  bool fits = value->is_number_unsigned() ? value->get<std::uint64_t>() <= UINT32_MAX
                                          : value->is_number_integer() && value->get<std::int64_t>() >= 0;
  if (!fits) return fail(key, "a u32"), std::nullopt;
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

std::optional<bool> RequestReader::boolean(const char* key) {
  const json* value = member(key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) return fail(key, "a boolean"), std::nullopt;
  return value->get<bool>();
}

std::optional<std::vector<std::string>> RequestReader::texts(const char* key) {
  const json* value = member(key);
  if (!value) return std::nullopt;
  if (!value->is_array()) return fail(key, "a sequence"), std::nullopt;
  std::vector<std::string> out;
  for (const json& item : *value) {
    if (!item.is_string()) return fail(key, "a sequence of strings"), std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace tavrin::memory::radar
