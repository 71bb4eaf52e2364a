// The feedback report as the interface hands it over, and its turning into the request body of
// POST /v1/feedback: the report's own checks, the chat error it is about and the size cap.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/personal_credential.hpp"
#include "core/error.hpp"

namespace tavrin::feedback {

inline constexpr std::size_t kMaxFeedbackBodyBytes = 2'097'152;
inline constexpr std::string_view kFeedbackInvalid = "feedback_invalid";
inline constexpr std::string_view kFeedbackTooLarge = "feedback_too_large";
inline constexpr std::string_view kOriginalErrorSource = "chat/original-error";

// The report, kept whole in the interface's member order; only `source` is read here.
struct FeedbackReport {
  nlohmann::ordered_json value;
  std::string source;  // "chat" or "settings"
};

// The report from the command's argument, or "feedback_invalid" when it is no report.
[[nodiscard]] Result<FeedbackReport> read_feedback_report(const nlohmann::json& argument);

// The request body, or the outcome code "feedback_invalid" / "feedback_too_large". Earlier original-error
// entries are dropped; with an error id on a chat report, one naming that error (the record text, or a
// marker that its details are gone) comes first among the recent errors, and is dropped again when the
// body would otherwise be too large.
[[nodiscard]] Result<std::string> build_feedback_body(const FeedbackReport& report,
                                                      const std::optional<auth::personal::Uuid>& error_id,
                                                      const std::optional<std::string>& record_text);

// The outcome code for a status other than 200 and 202.
std::string_view feedback_status_code(int status);

}  // namespace tavrin::feedback
