#include "memory/radar/diff.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/json_record.hpp"
#include "database/record_fields.hpp"

namespace tavrin::memory::radar {
namespace {

using nlohmann::json;

std::string hash_of(const json& fields) {
  const std::string text = fields.dump(-1, ' ', false, json::error_handler_t::replace);
  return sha256_hex(byte_view(text));
}

}  // namespace

json nullable_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

nlohmann::ordered_json changed_field_json(const ChangedField& field) {
  return database::record_json(field, TAVRIN_RECORD_FIELDS(field, before, after));
}

std::string changed_fields_text(const std::vector<ChangedField>& fields) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ChangedField& field : fields) list.push_back(changed_field_json(field));
  try {
    return list.dump();
  } catch (const json::exception&) {
    return "[]";
  }
}

Result<std::vector<ChangedField>> read_changed_fields(std::string_view text) {
  static constexpr JsonField kFields[] = {
      {"field", JsonFieldType::string, true}, {"before", JsonFieldType::any, true}, {"after", JsonFieldType::any, true}};
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::ordered_json list, parse_ordered_json_strict(text));
  if (!list.is_array()) return std::unexpected(json_invalid_type(list, "a sequence"));
  std::vector<ChangedField> fields;
  for (const nlohmann::ordered_json& entry : list) {
    if (entry.is_array()) {
      if (entry.size() != 3) {
        return fail("invalid length " + std::to_string(entry.size()) + ", expected struct ChangedField with 3 elements");
      }
      if (!entry[0].is_string()) return std::unexpected(json_invalid_type(entry[0], "a string"));
      fields.push_back({entry[0].get<std::string>(), json(entry[1]), json(entry[2])});
      continue;
    }
    TAVRIN_RETURN_IF_ERROR(check_json_record(entry, "struct ChangedField", kFields));
    fields.push_back({entry["field"].get<std::string>(), json(entry["before"]), json(entry["after"])});
  }
  return fields;
}

std::string message_content_hash(std::string_view subject, std::string_view snippet, std::string_view body_text,
                                 std::string_view from_email, std::string_view to_json, std::string_view cc_json,
                                 const std::vector<std::string>& label_ids, bool is_unread, bool is_list_mail,
                                 const std::optional<std::string>& calendar_method) {
  std::vector<std::string> sorted = label_ids;
  std::ranges::sort(sorted);
  return hash_of(json::array({subject, snippet, body_text, from_email, to_json, cc_json, sorted, is_unread,
                              is_list_mail, nullable_json(calendar_method)}));
}

std::string event_content_hash(std::string_view summary, const std::optional<std::string>& description,
                               std::int64_t start_ms, std::int64_t end_ms, const std::optional<std::string>& location,
                               std::string_view status, const std::optional<std::string>& my_response,
                               std::string_view attendees_json, const std::optional<std::string>& hangout_link,
                               bool all_day) {
  return hash_of(json::array({summary, nullable_json(description), start_ms, end_ms, nullable_json(location), status,
                              nullable_json(my_response), attendees_json, nullable_json(hangout_link), all_day}));
}

std::vector<ChangedField> message_field_changes(bool old_unread, bool new_unread,
                                                const std::vector<std::string>& old_labels,
                                                const std::vector<std::string>& new_labels,
                                                std::string_view old_subject, std::string_view new_subject) {
  std::vector<ChangedField> out;
  if (old_unread != new_unread) out.push_back({"is_unread", old_unread, new_unread});
  if (old_labels != new_labels) out.push_back({"label_ids", old_labels, new_labels});
  if (old_subject != new_subject) out.push_back({"subject", old_subject, new_subject});
  return out;
}

std::vector<std::string> parse_label_ids(std::string_view text) {
  json parsed = tavrin::parse_json_or_discarded(text);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const json& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace tavrin::memory::radar
