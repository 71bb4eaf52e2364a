// What makes a cached Radar item "changed": the content hashes over the fields that matter to the user
// (a row is rewritten only when its hash moves) and the message fields the change feed reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavrin::memory::radar {

struct ChangedField {
  std::string field;
  nlohmann::json before;
  nlohmann::json after;
  friend bool operator==(const ChangedField&, const ChangedField&) = default;
};

// {"field":…,"before":…,"after":…} in that order.
nlohmann::ordered_json changed_field_json(const ChangedField& field);
// The list as a compact JSON array; "[]" when it cannot be written.
std::string changed_fields_text(const std::vector<ChangedField>& fields);
// The stored list read back: one JSON array (white space around it only) of {field, before, after}
// objects, or of [field, before, after] triples; all three required, other keys skipped, a repeated key
// refused. Any fault refuses the whole list.
[[nodiscard]] Result<std::vector<ChangedField>> read_changed_fields(std::string_view text);

// SHA-256 hex of the compact JSON array of the compared fields; labels are hashed sorted, so their order
// alone never changes the hash.
std::string message_content_hash(std::string_view subject, std::string_view snippet, std::string_view body_text,
                                 std::string_view from_email, std::string_view to_json, std::string_view cc_json,
                                 const std::vector<std::string>& label_ids, bool is_unread, bool is_list_mail,
                                 const std::optional<std::string>& calendar_method);
std::string event_content_hash(std::string_view summary, const std::optional<std::string>& description,
                               std::int64_t start_ms, std::int64_t end_ms, const std::optional<std::string>& location,
                               std::string_view status, const std::optional<std::string>& my_response,
                               std::string_view attendees_json, const std::optional<std::string>& hangout_link,
                               bool all_day);

// is_unread, then label_ids (order matters here), then subject, each only when it differs.
std::vector<ChangedField> message_field_changes(bool old_unread, bool new_unread,
                                                const std::vector<std::string>& old_labels,
                                                const std::vector<std::string>& new_labels,
                                                std::string_view old_subject, std::string_view new_subject);

// The text as a JSON string, null when absent.
nlohmann::json nullable_json(const std::optional<std::string>& text);

// A stored JSON array of strings; anything else is an empty list.
std::vector<std::string> parse_label_ids(std::string_view text);

}  // namespace tavrin::memory::radar
