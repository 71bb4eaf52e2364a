// The feedback report and the cloud's receipt: their records, their JSON form in both directions and the
// checks a report passes before it becomes a request body. Records are closed (an unknown key is an
// error) and read from an object or from an array listing the members in order; written compactly, in
// member order, optional members left out.
//
//   TAVRIN_ASSIGN_OR_RETURN(FeedbackReport report, read_feedback_report(argument));
//   TAVRIN_ASSIGN_OR_RETURN(std::string body, serialize_feedback_report(report));  // "feedback_invalid", ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/personal_credential.hpp"
#include "core/error.hpp"

namespace tavrin::feedback {

using Uuid = auth::personal::Uuid;

inline constexpr std::size_t kMaxFeedbackBodyBytes = 2'097'152;
inline constexpr std::size_t kMaxDescriptionChars = 10'000;
inline constexpr std::string_view kFeedbackInvalid = "feedback_invalid";
inline constexpr std::string_view kFeedbackTooLarge = "feedback_too_large";
inline constexpr std::string_view kOriginalErrorSource = "chat/original-error";

enum class FeedbackSource { settings, chat };
enum class FeedbackRole { user, assistant };

struct FeedbackComponent {
  std::string id{};
  std::string status{};
  std::optional<std::string> version{};
  std::optional<std::string> detail_code{};
  std::optional<std::string> error{};
  friend bool operator==(const FeedbackComponent&, const FeedbackComponent&) = default;
};

struct FeedbackError {
  std::string source{};
  std::string message{};
  friend bool operator==(const FeedbackError&, const FeedbackError&) = default;
};

struct FeedbackDiagnostics {
  std::string app_version{};
  std::string os{};
  std::string os_version{};
  std::string architecture{};
  std::vector<FeedbackComponent> components{};
  std::vector<FeedbackError> recent_errors{};
  std::vector<std::string> collection_errors{};
  bool truncated = false;
};

struct FeedbackTool {
  std::string name{};
  std::string status{};
};

struct FeedbackAttachment {
  std::string mime_type{};
};

struct FeedbackMessage {
  FeedbackRole role = FeedbackRole::user;
  std::string text{};
  std::optional<std::vector<FeedbackTool>> tools{};
  std::optional<std::vector<FeedbackAttachment>> attachments{};
};

struct FeedbackConversation {
  std::vector<FeedbackMessage> messages{};
  std::uint32_t omitted_messages = 0;
};

struct FeedbackReport {
  std::uint32_t schema_version = 1;
  Uuid submission_id{};
  FeedbackSource source = FeedbackSource::settings;
  std::string description{};
  std::string captured_at{};
  FeedbackDiagnostics diagnostics{};
  std::optional<FeedbackConversation> conversation{};
};

// The cloud's receipt; its status is always "received".
struct FeedbackReceipt {
  Uuid report_id{};
};

// The report from the command's argument; the error names the member that does not read.
[[nodiscard]] Result<FeedbackReport> read_feedback_report(const nlohmann::json& value);

// The request body, or "feedback_invalid" (a failed check) or "feedback_too_large" (over 2 MiB).
[[nodiscard]] Result<std::string> serialize_feedback_report(const FeedbackReport& report);

nlohmann::ordered_json write_feedback_diagnostics(const FeedbackDiagnostics& diagnostics);
nlohmann::ordered_json write_feedback_conversation(const FeedbackConversation& conversation);

// The receipt in a response body: open (unknown keys skipped), no key twice, nothing but white space after.
[[nodiscard]] Result<FeedbackReceipt> parse_feedback_receipt(std::string_view body);
// {"report_id":"<uuid>","status":"received"}
nlohmann::ordered_json write_feedback_receipt(const FeedbackReceipt& receipt);

// Whether the text is an RFC 3339 date-time with its offset ("t" or a space accepted for "T").
bool is_rfc3339_date_time(std::string_view text);

// The outcome code for a status other than 200 and 202.
std::string_view feedback_status_code(int status);

}  // namespace tavrin::feedback
