#include "memory/infra/bridge/json_body.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavrin::memory::infra::bridge {

using nlohmann::json;

namespace {

bool declares_json(const HttpRequest& request) {
  auto type = request.headers.get("content-type");
  if (!type) return false;
  std::string essence(type->substr(0, type->find(';')));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.pop_back();
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.erase(0, 1);
  for (char& c : essence) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The records are this program's own, sent as application/json alone: a "+json" type is some other format.
  return essence == "application/json";
}

std::string type_name(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_unsigned()) return "unsigned integer";
  if (value.is_number_integer()) return "integer";
  if (value.is_number()) return "floating point";
  if (value.is_string()) return "string";
  if (value.is_array()) return "sequence";
  return "map";
}

std::string invalid_type_text(const json& value, std::string_view key, std::string_view expected) {
  return std::string(key) + ": invalid type: " + type_name(value) + ", expected " + std::string(expected);
}

std::unexpected<Error> invalid_type(const json& value, std::string_view key, std::string_view expected) {
  return fail(invalid_type_text(value, key, expected), std::string(kInvalidTypeCode));
}

}  // namespace

std::expected<json, HttpResponse> read_json_body(const HttpRequest& request, BodyShape shape) {
  if (!declares_json(request)) {
    return std::unexpected(HttpResponse::text(415, "Expected request with `Content-Type: application/json`"));
  }
  std::vector<RepeatedKey> repeated;
  Result<json> parsed = parse_json_noting_repeats(request.body, repeated);
  if (!parsed) {
    return std::unexpected(
        HttpResponse::text(400, "Failed to parse the request body as JSON: " + parsed.error().what()));
  }
  // A repeated key is well-formed JSON: the record, not the syntax, refuses it. One of the record's own
  // members is named as its field; a repeat inside a member's value is refused as before.
  for (const RepeatedKey& repeat : repeated) {
    if (repeat.object.empty()) return std::unexpected(record_refusal(duplicate_field(repeat.key)));
  }
  if (!repeated.empty()) {
    Result<json> strict = parse_json_strict(request.body);
    return std::unexpected(record_refusal(strict ? "duplicate key" : strict.error().what()));
  }
  if (shape == BodyShape::object_or_array && parsed->is_array()) return std::move(*parsed);
  if (!parsed->is_object()) return std::unexpected(record_refusal(invalid_type_text(*parsed, "body", "a struct")));
  return std::move(*parsed);
}

HttpResponse record_refusal(std::string_view reason) {
  return HttpResponse::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(reason));
}

HttpResponse record_refusal(const Error& error) { return record_refusal(error.what()); }

Error missing_field(std::string_view key) {
  return Error("missing field `" + std::string(key) + "`", std::string(kMissingFieldCode));
}

Error duplicate_field(std::string_view key) {
  return Error("duplicate field `" + std::string(key) + "`", std::string(kDuplicateFieldCode));
}

Result<std::optional<std::string>> optional_string(const json& record, std::string_view key, bool null_allowed) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  if (it->is_null() && null_allowed) return std::nullopt;
  if (!it->is_string()) return invalid_type(*it, key, "a string");
  return it->get<std::string>();
}

Result<std::string> required_string(const json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end()) return fail(missing_field(key));
  if (!it->is_string()) return invalid_type(*it, key, "a string");
  return it->get<std::string>();
}

Result<std::optional<std::uint64_t>> optional_unsigned(const json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned()) return invalid_type(*it, key, "a non-negative integer");
  return it->get<std::uint64_t>();
}

Result<std::optional<bool>> optional_bool(const json& record, std::string_view key, bool null_allowed) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  if (it->is_null() && null_allowed) return std::nullopt;
  if (!it->is_boolean()) return invalid_type(*it, key, "a boolean");
  return it->get<bool>();
}

Result<std::vector<std::string>> string_list(const json& record, std::string_view key) {
  std::vector<std::string> out;
  auto it = record.find(key);
  if (it == record.end()) return out;
  if (!it->is_array()) return invalid_type(*it, key, "a sequence");
  for (const json& item : *it) {
    if (!item.is_string()) return invalid_type(item, key, "a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Status optional_object(const json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null() || it->is_object()) return {};
  return invalid_type(*it, key, "a map");
}

HttpResponse json_answer(const json& value) {
  try {
    return HttpResponse::text(200, value.dump(), "application/json");
  } catch (const std::exception& error) {
    return HttpResponse::text(500, error.what());
  }
}

}  // namespace tavrin::memory::infra::bridge
