// Checking a JSON object against the fields of a record, with the failure texts the system's record
// readers use: "invalid type: integer `5`, expected a string", "missing field `id`",
// "invalid type: sequence, expected struct Provider". Members are visited in document order and the
// first one of a known key whose value does not fit (its type, then the field's own check) ends the
// check; required fields are checked after the visit; unknown members are ignored. Parse with parse_ordered_json_strict first, which
// refuses repeated keys.
//
//   constexpr JsonField kFields[] = {{"id", JsonFieldType::string, true}, ...};
//   TAVRIN_RETURN_IF_ERROR(check_json_record(value, "struct Provider", kFields));
//   record.id = value["id"].get<std::string>();
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin {

enum class JsonFieldType {
  string,           // a JSON string
  optional_string,  // a JSON string or null
  boolean,
  u32,              // an integer from 0 to 2^32-1
  u64,              // an integer from 0 to 2^64-1
  string_list,      // an array of JSON strings
  any,
};

// Whether type errors quote the offending value. A record that holds secrets (a stored token) names the
// kind of value only, since its error texts reach logs and status lines.
enum class JsonValues { quoted, withheld };

struct JsonField {
  std::string_view key;
  JsonFieldType type;
  bool required = false;
  // Further checks of the member's value (a nested record, a signed range), run where the member stands
  // in the document, so the first wrong member gives the error.
  Status (*check)(const nlohmann::ordered_json& value) = nullptr;
};

// How a value is named in type errors: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string json_value_description(const nlohmann::ordered_json& value);
std::string json_value_description(const nlohmann::json& value);

// The kind of a value without the value: "null", "boolean", "integer", "floating point", "string",
// "sequence", "map".
std::string json_value_kind(const nlohmann::ordered_json& value);

// "invalid type: <description>, expected <expected>".
Error json_invalid_type(const nlohmann::ordered_json& value, std::string_view expected,
                        JsonValues values = JsonValues::quoted);

// `record_name` is the expected text for a value that is no object, e.g. "struct Provider".
[[nodiscard]] Status check_json_record(const nlohmann::ordered_json& value, std::string_view record_name,
                                       std::span<const JsonField> fields, JsonValues values = JsonValues::quoted);

}  // namespace tavrin
