#include "core/json_record.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavrin {
namespace {

using ojson = nlohmann::ordered_json;

std::string_view expected_text(JsonFieldType type) {
  switch (type) {
    case JsonFieldType::string:
    case JsonFieldType::optional_string:
      return "a string";
    case JsonFieldType::boolean:
      return "a boolean";
    case JsonFieldType::u32:
      return "u32";
    case JsonFieldType::u64:
      return "u64";
    case JsonFieldType::string_list:
      return "a sequence";
    case JsonFieldType::any:
      break;
  }
  return "any value";
}

std::string describe(const ojson& value, JsonValues values) {
  return values == JsonValues::withheld ? json_value_kind(value) : json_value_description(value);
}

Status check_unsigned(const ojson& value, JsonFieldType type, std::uint64_t max, JsonValues values) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) return {};
  if (value.is_number_integer())
    return fail(fmt::format("invalid value: {}, expected {}", describe(value, values), expected_text(type)));
  return fail(json_invalid_type(value, expected_text(type), values));
}

Status check_field(const ojson& value, JsonFieldType type, JsonValues values) {
  switch (type) {
    case JsonFieldType::string:
      if (value.is_string()) return {};
      break;
    case JsonFieldType::optional_string:
      if (value.is_string() || value.is_null()) return {};
      break;
    case JsonFieldType::boolean:
      if (value.is_boolean()) return {};
      break;
    case JsonFieldType::u32:
      return check_unsigned(value, type, std::numeric_limits<std::uint32_t>::max(), values);
    case JsonFieldType::u64:
      return check_unsigned(value, type, std::numeric_limits<std::uint64_t>::max(), values);
    case JsonFieldType::string_list:
      if (!value.is_array()) break;
      for (const auto& item : value)
        if (!item.is_string()) return fail(json_invalid_type(item, "a string", values));
      return {};
    case JsonFieldType::any:
      return {};
  }
  return fail(json_invalid_type(value, expected_text(type), values));
}

template <class Json>
std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.template get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: {
      // A long text is quoted by a short excerpt: a refusal never echoes megabytes of its input.
      const auto& text = value.template get_ref<const std::string&>();
      if (text.size() <= kShortExcerptBytes) return fmt::format("string {}", value.dump());
      return fmt::format("string {}", Json(short_excerpt(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

}  // namespace

std::string json_value_description(const ojson& value) { return describe_json_value(value); }
std::string json_value_description(const nlohmann::json& value) { return describe_json_value(value); }

std::string json_value_kind(const ojson& value) {
  switch (value.type()) {
    case ojson::value_t::null:
      return "null";
    case ojson::value_t::boolean:
      return "boolean";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
      return "integer";
    case ojson::value_t::number_float:
      return "floating point";
    case ojson::value_t::string:
      return "string";
    default:
      return describe_json_value(value);  // sequence, map, byte array: no value in the text
  }
}

Error json_invalid_type(const ojson& value, std::string_view expected, JsonValues values) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(value, values), expected));
}

Status check_json_record(const ojson& value, std::string_view record_name, std::span<const JsonField> fields,
                         JsonValues values) {
  if (!value.is_object()) return fail(json_invalid_type(value, record_name, values));
  for (const auto& [key, member] : value.items()) {
    auto field = std::find_if(fields.begin(), fields.end(), [&](const JsonField& f) { return f.key == key; });
    if (field == fields.end()) continue;
    TAVRIN_RETURN_IF_ERROR(check_field(member, field->type, values));
    if (field->check != nullptr) TAVRIN_RETURN_IF_ERROR(field->check(member));
  }
  for (const auto& field : fields) {
    if (field.required && !value.contains(field.key)) return fail(fmt::format("missing field `{}`", field.key));
  }
  return {};
}

}  // namespace tavrin
