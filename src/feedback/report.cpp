#include "feedback/report.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/json_array.hpp"
#include "core/text.hpp"

namespace tavrin::feedback {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::unexpected<Error> invalid() { return fail(std::string(kFeedbackInvalid)); }

// The members of one closed record, given by name in an object or by position in an array.
class RecordFields {
 public:
  static Result<RecordFields> open(const json& value, std::vector<std::string_view> names) {
    RecordFields fields;
    fields.names_ = std::move(names);
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        if (std::find(fields.names_.begin(), fields.names_.end(), key) == fields.names_.end()) {
          std::string expected;
          for (std::string_view name : fields.names_) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", name);
          return fail(fmt::format("unknown field `{}`, expected one of {}", key, expected));
        }
        fields.values_[key] = &member;
      }
    } else if (value.is_array()) {
      if (value.size() > fields.names_.size()) {
        return fail(fmt::format("invalid length {}, expected at most {} elements", value.size(), fields.names_.size()));
      }
      for (std::size_t i = 0; i < value.size(); ++i) fields.values_[std::string(fields.names_[i])] = &value[i];
    } else {
      return fail("invalid type: expected a record as an object or an array");
    }
    return fields;
  }

  // None for a member that is absent or null.
  const json* optional(std::string_view name) const {
    auto it = values_.find(std::string(name));
    if (it == values_.end() || it->second->is_null()) return nullptr;
    return it->second;
  }

  Result<const json*> required(std::string_view name) const {
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return fail(fmt::format("missing field `{}`", name));
    return it->second;
  }

 private:
  std::vector<std::string_view> names_;
  std::map<std::string, const json*> values_;
};

std::unexpected<Error> wrong_type(std::string_view name, std::string_view expected) {
  return fail(fmt::format("invalid type for `{}`: expected {}", name, expected));
}

Result<std::string> text_of(const json* value, std::string_view name) {
  if (!value->is_string()) return wrong_type(name, "a string");
  return value->get<std::string>();
}

Result<std::string> required_text(const RecordFields& fields, std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(const json* value, fields.required(name));
  return text_of(value, name);
}

Result<std::optional<std::string>> optional_text(const RecordFields& fields, std::string_view name) {
  const json* value = fields.optional(name);
  if (value == nullptr) return std::optional<std::string>();
  TAVRIN_ASSIGN_OR_RETURN(std::string text, text_of(value, name));
  return std::optional<std::string>(std::move(text));
}

Result<std::uint32_t> required_u32(const RecordFields& fields, std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(const json* value, fields.required(name));
  if (!value->is_number_integer() || (!value->is_number_unsigned() && value->get<std::int64_t>() < 0)) {
    return wrong_type(name, "an unsigned 32-bit integer");
  }
  const auto number = value->get<std::uint64_t>();
  if (number > std::numeric_limits<std::uint32_t>::max()) return wrong_type(name, "an unsigned 32-bit integer");
  return static_cast<std::uint32_t>(number);
}

Result<bool> required_bool(const RecordFields& fields, std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(const json* value, fields.required(name));
  if (!value->is_boolean()) return wrong_type(name, "a boolean");
  return value->get<bool>();
}

Result<Uuid> uuid_of(const json* value, std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(std::string text, text_of(value, name));
  auto parsed = Uuid::parse(text);
  if (!parsed) return fail(fmt::format("invalid UUID for `{}`", name));
  return *parsed;
}

template <class T, class Read>
Result<std::vector<T>> list_of(const json* value, std::string_view name, Read read) {
  if (!value->is_array()) return wrong_type(name, "a list");
  std::vector<T> out;
  for (const json& item : *value) {
    TAVRIN_ASSIGN_OR_RETURN(T entry, read(item));
    out.push_back(std::move(entry));
  }
  return out;
}

template <class T, class Read>
Result<std::vector<T>> required_list(const RecordFields& fields, std::string_view name, Read read) {
  TAVRIN_ASSIGN_OR_RETURN(const json* value, fields.required(name));
  return list_of<T>(value, name, read);
}

Result<FeedbackComponent> read_component(const json& value) {
  TAVRIN_ASSIGN_OR_RETURN(auto fields, RecordFields::open(value, {"id", "status", "version", "detail_code", "error"}));
  FeedbackComponent out;
  TAVRIN_ASSIGN_OR_RETURN(out.id, required_text(fields, "id"));
  TAVRIN_ASSIGN_OR_RETURN(out.status, required_text(fields, "status"));
  TAVRIN_ASSIGN_OR_RETURN(out.version, optional_text(fields, "version"));
  TAVRIN_ASSIGN_OR_RETURN(out.detail_code, optional_text(fields, "detail_code"));
  TAVRIN_ASSIGN_OR_RETURN(out.error, optional_text(fields, "error"));
  return out;
}

Result<FeedbackError> read_error(const json& value) {
  TAVRIN_ASSIGN_OR_RETURN(auto fields, RecordFields::open(value, {"source", "message"}));
  FeedbackError out;
  TAVRIN_ASSIGN_OR_RETURN(out.source, required_text(fields, "source"));
  TAVRIN_ASSIGN_OR_RETURN(out.message, required_text(fields, "message"));
  return out;
}

Result<FeedbackDiagnostics> read_diagnostics(const json& value) {
  TAVRIN_ASSIGN_OR_RETURN(auto fields, RecordFields::open(value, {"app_version", "os", "os_version", "architecture",
                                                                   "components", "recent_errors", "collection_errors",
                                                                   "truncated"}));
  FeedbackDiagnostics out;
  TAVRIN_ASSIGN_OR_RETURN(out.app_version, required_text(fields, "app_version"));
  TAVRIN_ASSIGN_OR_RETURN(out.os, required_text(fields, "os"));
  TAVRIN_ASSIGN_OR_RETURN(out.os_version, required_text(fields, "os_version"));
  TAVRIN_ASSIGN_OR_RETURN(out.architecture, required_text(fields, "architecture"));
  TAVRIN_ASSIGN_OR_RETURN(out.components, required_list<FeedbackComponent>(fields, "components", read_component));
  TAVRIN_ASSIGN_OR_RETURN(out.recent_errors, required_list<FeedbackError>(fields, "recent_errors", read_error));
  TAVRIN_ASSIGN_OR_RETURN(out.collection_errors,
                          required_list<std::string>(fields, "collection_errors", [](const json& item) {
                            return text_of(&item, "collection_errors");
                          }));
  TAVRIN_ASSIGN_OR_RETURN(out.truncated, required_bool(fields, "truncated"));
  return out;
}

// The one of a two-valued enum that `text` names.
template <class E>
Result<E> variant_of(const std::string& text, std::pair<std::string_view, E> first,
                     std::pair<std::string_view, E> second) {
  if (text == first.first) return first.second;
  if (text == second.first) return second.second;
  return fail(fmt::format("unknown variant `{}`, expected `{}` or `{}`", text, first.first, second.first));
}

Result<FeedbackMessage> read_message(const json& value) {
  TAVRIN_ASSIGN_OR_RETURN(auto fields, RecordFields::open(value, {"role", "text", "tools", "attachments"}));
  FeedbackMessage out;
  TAVRIN_ASSIGN_OR_RETURN(std::string role, required_text(fields, "role"));
  TAVRIN_ASSIGN_OR_RETURN(
      out.role, variant_of<FeedbackRole>(role, {"user", FeedbackRole::user}, {"assistant", FeedbackRole::assistant}));
  TAVRIN_ASSIGN_OR_RETURN(out.text, required_text(fields, "text"));
  if (const json* tools = fields.optional("tools")) {
    TAVRIN_ASSIGN_OR_RETURN(out.tools, list_of<FeedbackTool>(tools, "tools", [](const json& item) -> Result<FeedbackTool> {
                              TAVRIN_ASSIGN_OR_RETURN(auto tool, RecordFields::open(item, {"name", "status"}));
                              FeedbackTool entry;
                              TAVRIN_ASSIGN_OR_RETURN(entry.name, required_text(tool, "name"));
                              TAVRIN_ASSIGN_OR_RETURN(entry.status, required_text(tool, "status"));
                              return entry;
                            }));
  }
  if (const json* attachments = fields.optional("attachments")) {
    TAVRIN_ASSIGN_OR_RETURN(out.attachments,
                            list_of<FeedbackAttachment>(attachments, "attachments",
                                                        [](const json& item) -> Result<FeedbackAttachment> {
                                                          TAVRIN_ASSIGN_OR_RETURN(auto file, RecordFields::open(item, {"mime_type"}));
                                                          FeedbackAttachment entry;
                                                          TAVRIN_ASSIGN_OR_RETURN(entry.mime_type, required_text(file, "mime_type"));
                                                          return entry;
                                                        }));
  }
  return out;
}

Result<FeedbackConversation> read_conversation(const json& value) {
  TAVRIN_ASSIGN_OR_RETURN(auto fields, RecordFields::open(value, {"messages", "omitted_messages"}));
  FeedbackConversation out;
  TAVRIN_ASSIGN_OR_RETURN(out.messages, required_list<FeedbackMessage>(fields, "messages", read_message));
  TAVRIN_ASSIGN_OR_RETURN(out.omitted_messages, required_u32(fields, "omitted_messages"));
  return out;
}

// Exactly `count` decimal digits: a sign is not a digit ("-1" is no hour).
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + count, out);
  return ec == std::errc() && end == text.data() + at + count;
}

Result<std::string> write_compact(const ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return invalid();
  }
}

}  // namespace

Result<FeedbackReport> read_feedback_report(const json& value) {
  TAVRIN_ASSIGN_OR_RETURN(auto fields, RecordFields::open(value, {"schema_version", "submission_id", "source",
                                                                   "description", "captured_at", "diagnostics",
                                                                   "conversation"}));
  FeedbackReport out;
  TAVRIN_ASSIGN_OR_RETURN(out.schema_version, required_u32(fields, "schema_version"));
  TAVRIN_ASSIGN_OR_RETURN(const json* id, fields.required("submission_id"));
  TAVRIN_ASSIGN_OR_RETURN(out.submission_id, uuid_of(id, "submission_id"));
  TAVRIN_ASSIGN_OR_RETURN(std::string source, required_text(fields, "source"));
  TAVRIN_ASSIGN_OR_RETURN(out.source, variant_of<FeedbackSource>(source, {"settings", FeedbackSource::settings},
                                                                 {"chat", FeedbackSource::chat}));
  TAVRIN_ASSIGN_OR_RETURN(out.description, required_text(fields, "description"));
  TAVRIN_ASSIGN_OR_RETURN(out.captured_at, required_text(fields, "captured_at"));
  TAVRIN_ASSIGN_OR_RETURN(const json* diagnostics, fields.required("diagnostics"));
  TAVRIN_ASSIGN_OR_RETURN(out.diagnostics, read_diagnostics(*diagnostics));
  if (const json* conversation = fields.optional("conversation")) {
    TAVRIN_ASSIGN_OR_RETURN(out.conversation, read_conversation(*conversation));
  }
  return out;
}

bool is_rfc3339_date_time(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day)) {
    return false;
  }
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return false;
  if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return false;
  }
  constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > (month == 2 && !leap ? 28 : kDays[month - 1])) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return false;
  }
  std::string_view offset = text.substr(at);
  if (offset == "Z" || offset == "z") return true;
  int offset_hours = 0, offset_minutes = 0;
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && digits(offset, 1, 2, offset_hours) &&
         offset[3] == ':' && digits(offset, 4, 2, offset_minutes) && offset_hours <= 23 && offset_minutes <= 59;
}

ordered_json write_feedback_diagnostics(const FeedbackDiagnostics& diagnostics) {
  ordered_json out = ordered_json::object();
  out["app_version"] = diagnostics.app_version;
  out["os"] = diagnostics.os;
  out["os_version"] = diagnostics.os_version;
  out["architecture"] = diagnostics.architecture;
  out["components"] = json_array_of(diagnostics.components, [](const FeedbackComponent& component) {
    ordered_json entry = ordered_json::object();
    entry["id"] = component.id;
    entry["status"] = component.status;
    if (component.version) entry["version"] = *component.version;
    if (component.detail_code) entry["detail_code"] = *component.detail_code;
    if (component.error) entry["error"] = *component.error;
    return entry;
  });
  out["recent_errors"] = json_array_of(diagnostics.recent_errors, [](const FeedbackError& error) {
    ordered_json entry = ordered_json::object();
    entry["source"] = error.source;
    entry["message"] = error.message;
    return entry;
  });
  out["collection_errors"] = diagnostics.collection_errors;
  out["truncated"] = diagnostics.truncated;
  return out;
}

ordered_json write_feedback_conversation(const FeedbackConversation& conversation) {
  ordered_json messages = ordered_json::array();
  for (const FeedbackMessage& message : conversation.messages) {
    ordered_json entry = ordered_json::object();
    entry["role"] = message.role == FeedbackRole::user ? "user" : "assistant";
    entry["text"] = message.text;
    if (message.tools) {
      ordered_json tools = ordered_json::array();
      for (const FeedbackTool& tool : *message.tools) tools.push_back({{"name", tool.name}, {"status", tool.status}});
      entry["tools"] = std::move(tools);
    }
    if (message.attachments) {
      ordered_json files = ordered_json::array();
      for (const FeedbackAttachment& file : *message.attachments) files.push_back({{"mime_type", file.mime_type}});
      entry["attachments"] = std::move(files);
    }
    messages.push_back(std::move(entry));
  }
  ordered_json out = ordered_json::object();
  out["messages"] = std::move(messages);
  out["omitted_messages"] = conversation.omitted_messages;
  return out;
}

Result<std::string> serialize_feedback_report(const FeedbackReport& report) {
  if (report.schema_version != 1) return invalid();
  if ((report.submission_id.bytes[6] >> 4) != 4) return invalid();
  if (!is_rfc3339_date_time(report.captured_at)) return invalid();
  if (!is_valid_utf8(report.description) || trim_unicode_space(report.description).empty() ||
      utf8_scalar_count(report.description) > kMaxDescriptionChars) {
    return invalid();
  }
  if (report.conversation.has_value() != (report.source == FeedbackSource::chat)) return invalid();
  ordered_json body = ordered_json::object();
  body["schema_version"] = report.schema_version;
  body["submission_id"] = report.submission_id.to_string();
  body["source"] = report.source == FeedbackSource::chat ? "chat" : "settings";
  body["description"] = report.description;
  body["captured_at"] = report.captured_at;
  body["diagnostics"] = write_feedback_diagnostics(report.diagnostics);
  if (report.conversation) body["conversation"] = write_feedback_conversation(*report.conversation);
  TAVRIN_ASSIGN_OR_RETURN(std::string text, write_compact(body));
  if (text.size() > kMaxFeedbackBodyBytes) return fail(std::string(kFeedbackTooLarge));
  return text;
}

namespace {

bool is_received(const json& status) {
  if (status.is_string()) return status.get_ref<const std::string&>() == "received";
  return status.is_object() && status.size() == 1 && status.contains("received") && status["received"].is_null();
}

}  // namespace

Result<FeedbackReceipt> parse_feedback_receipt(std::string_view body) {
  // Nothing but white space may follow the receipt. A repeat is refused only where it is read: the
  // receipt's own two members and the status value; unknown members are skipped whatever they hold.
  std::vector<RepeatedKey> repeated;
  TAVRIN_ASSIGN_OR_RETURN(json value, parse_json_noting_repeats(body, repeated));
  for (const RepeatedKey& repeat : repeated) {
    if (repeat.object.empty() && value.is_object() && (repeat.key == "report_id" || repeat.key == "status")) {
      return fail(fmt::format("duplicate field `{}`", repeat.key));
    }
    const std::string_view status_path = value.is_object() ? "status" : "1";
    if (!repeat.object.empty() && repeat.object.front() == status_path) {
      return fail("invalid value: expected a single `received`");
    }
  }
  const json* id = nullptr;
  const json* status = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("report_id"); it != value.end()) id = &*it;
    if (auto it = value.find("status"); it != value.end()) status = &*it;
  } else if (value.is_array() && value.size() == 2) {
    id = &value[0];
    status = &value[1];
  } else {
    return fail("invalid type: expected a feedback receipt");
  }
  if (id == nullptr) return fail("missing field `report_id`");
  if (status == nullptr) return fail("missing field `status`");
  TAVRIN_ASSIGN_OR_RETURN(Uuid report_id, uuid_of(id, "report_id"));
  if (!is_received(*status)) return fail("unknown variant for `status`, expected `received`");
  return FeedbackReceipt{report_id};
}

ordered_json write_feedback_receipt(const FeedbackReceipt& receipt) {
  ordered_json out = ordered_json::object();
  out["report_id"] = receipt.report_id.to_string();
  out["status"] = "received";
  return out;
}

std::string_view feedback_status_code(int status) {
  switch (status) {
    case 400: return "feedback_invalid";
    case 401: return "feedback_auth_required";
    case 403: return "feedback_account_ineligible";
    case 409: return "feedback_conflict";
    case 413: return "feedback_too_large";
    case 429: return "feedback_rate_limited";
    default: return "feedback_unavailable";
  }
}

}  // namespace tavrin::feedback
