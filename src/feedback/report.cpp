#include "feedback/report.hpp"

#include <utility>

namespace tavrin::feedback {
namespace {

using nlohmann::ordered_json;

std::unexpected<Error> invalid() { return fail(std::string(kFeedbackInvalid)); }

Result<std::string> write_compact(const ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written.
    return invalid();
  }
}

}  // namespace

Result<FeedbackReport> read_feedback_report(const nlohmann::json& argument) {
  if (!argument.is_object()) return invalid();
  ordered_json value;
  try {
    value = ordered_json::parse(argument.dump());
  } catch (const nlohmann::json::exception&) {
    return invalid();
  }
  auto version = value.find("schema_version");
  if (version == value.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1) return invalid();
  auto source = value.find("source");
  if (source == value.end() || !source->is_string()) return invalid();
  std::string source_text = source->get<std::string>();
  if (source_text != "chat" && source_text != "settings") return invalid();
  auto diagnostics = value.find("diagnostics");
  if (diagnostics == value.end() || !diagnostics->is_object()) return invalid();
  auto errors = diagnostics->find("recent_errors");
  if (errors == diagnostics->end() || !errors->is_array()) return invalid();
  for (const auto& entry : *errors) {
    if (!entry.is_object() || !entry.contains("source") || !entry["source"].is_string()) return invalid();
  }
  auto truncated = diagnostics->find("truncated");
  if (truncated == diagnostics->end() || !truncated->is_boolean()) return invalid();
  return FeedbackReport{std::move(value), std::move(source_text)};
}

Result<std::string> build_feedback_body(const FeedbackReport& report,
                                        const std::optional<auth::personal::Uuid>& error_id,
                                        const std::optional<std::string>& record_text) {
  ordered_json body = report.value;
  ordered_json& diagnostics = body["diagnostics"];
  ordered_json& errors = diagnostics["recent_errors"];
  ordered_json kept = ordered_json::array();
  for (auto& entry : errors) {
    if (entry.value("source", "") != kOriginalErrorSource) kept.push_back(std::move(entry));
  }
  errors = std::move(kept);
  const bool with_original = error_id && report.source == "chat";
  if (with_original) {
    std::string message;
    if (record_text) {
      message = *record_text;
    } else {
      ordered_json unavailable = ordered_json::object();
      unavailable["error_id"] = error_id->to_string();
      unavailable["status"] = "diagnostic_details_unavailable";
      message = unavailable.dump();
    }
    ordered_json entry = ordered_json::object();
    entry["source"] = kOriginalErrorSource;
    entry["message"] = std::move(message);
    errors.insert(errors.begin(), std::move(entry));
  }
  TAVRIN_ASSIGN_OR_RETURN(std::string text, write_compact(body));
  if (text.size() <= kMaxFeedbackBodyBytes) return text;
  if (!with_original) return fail(std::string(kFeedbackTooLarge));
  errors.erase(errors.begin());
  diagnostics["truncated"] = true;
  TAVRIN_ASSIGN_OR_RETURN(text, write_compact(body));
  if (text.size() > kMaxFeedbackBodyBytes) return fail(std::string(kFeedbackTooLarge));
  return text;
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
