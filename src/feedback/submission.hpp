// Sending a feedback report to the maker cloud over the signed personal transport, with the record of
// the chat error it is about. Every result is the cloud's receipt or one bare outcome code.
//
//   Task<Result<FeedbackReceipt>> sending = submit_feedback_report(std::move(report), thread_id, error_id);
//   auto receipt = co_await std::move(sending);  // error text: "feedback_auth_required", ...
#pragma once

#include <optional>
#include <string>

#include "auth/personal_credential.hpp"
#include "auth/services.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "feedback/report.hpp"
#include "status/support_errors.hpp"

namespace tavrin::feedback {

inline constexpr std::size_t kMaxReceiptBytes = 8'192;
inline constexpr std::chrono::seconds kFeedbackLimit{30};

struct FeedbackReceipt {
  auth::personal::Uuid report_id;
  std::string status;  // always "received"
};

// The record as one compact JSON object: error_id, code, thread_id, occurred_at, message, truncated.
[[nodiscard]] Result<std::string> support_error_record_json(const status::SupportDiagnostic& record);

// The receipt in a 200 or 202 answer, or "feedback_unconfirmed".
[[nodiscard]] Result<FeedbackReceipt> read_feedback_receipt(std::string_view body);

// Sent through the services' cloud client, clock and key store.
[[nodiscard]] Task<Result<FeedbackReceipt>> submit_feedback_report(
    FeedbackReport report, std::optional<std::string> thread_id, std::optional<auth::personal::Uuid> error_id,
    const auth::AuthServices& services = auth::program_auth_services());

// The receipt as the interface gets it: {"report_id": ..., "status": ...}.
nlohmann::ordered_json feedback_receipt_json(const FeedbackReceipt& receipt);

}  // namespace tavrin::feedback
