// How the bridge's routes read their JSON request records, and the answers shared by every route. A body
// that is not a readable record never reaches a handler: 415 without the JSON content type, 400 when it is
// not JSON, 422 when it is JSON of another shape (a field missing, of the wrong type, or given twice).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/http_server.hpp"

namespace tavrin::memory::infra::bridge {

// What a record's body may be: an object of its fields, or for a record that also reads from the list of
// its fields in order, that array too.
enum class BodyShape { object, object_or_array };

// The body as a JSON object (or array, where the shape allows it), or the refusal to send in place of the
// handler's answer.
[[nodiscard]] std::expected<nlohmann::json, HttpResponse> read_json_body(const HttpRequest& request,
                                                                        BodyShape shape = BodyShape::object);

// The 422 answer for a record whose fields do not read; an error gives its text as the reason.
HttpResponse record_refusal(std::string_view reason);
HttpResponse record_refusal(const Error& error);

// The codes of a record's refusals: a field absent, of the wrong type, or given twice.
inline constexpr std::string_view kMissingFieldCode = "missing_field";
inline constexpr std::string_view kInvalidTypeCode = "invalid_type";
inline constexpr std::string_view kDuplicateFieldCode = "duplicate_field";

// Field readers of a request record. Unknown keys are ignored by never being asked for; a null counts as
// absent where the field is optional. Each fails with the reason the 422 answer carries as its message.
[[nodiscard]] Result<std::optional<std::string>> optional_string(const nlohmann::json& record, std::string_view key,
                                                                 bool null_allowed = true);
[[nodiscard]] Result<std::string> required_string(const nlohmann::json& record, std::string_view key);
[[nodiscard]] Result<std::optional<std::uint64_t>> optional_unsigned(const nlohmann::json& record,
                                                                     std::string_view key);
[[nodiscard]] Result<std::optional<bool>> optional_bool(const nlohmann::json& record, std::string_view key,
                                                        bool null_allowed = true);
[[nodiscard]] Result<std::vector<std::string>> string_list(const nlohmann::json& record, std::string_view key);
// An object-valued field; null counts as absent.
[[nodiscard]] Status optional_object(const nlohmann::json& record, std::string_view key);
// "missing field `<key>`" and "duplicate field `<key>`" with their codes.
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);

// A route's success: 200 with the value as JSON (objects keep their keys in ascending order).
HttpResponse json_answer(const nlohmann::json& value);

}  // namespace tavrin::memory::infra::bridge
