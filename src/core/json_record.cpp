#include "core/json_record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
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

// A float as a refusal names it: its shortest digits that read back to the same
// value, written out in full without an exponent, and a whole number with ".0" (1e21 is
// "1000000000000000000000.0", 1.5e-7 is "0.00000015").
std::string decimal_float_text(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc() || end == buffer) return fmt::format("{}", value);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) return fmt::format("{}", value);
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  const auto read = std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (read.ec != std::errc()) return fmt::format("{}", value);
  // The decimal point stands after this many of the digits.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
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
      return fmt::format("floating point `{}`", decimal_float_text(value.template get<double>()));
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
