// Sending a feedback report to the maker cloud over the signed personal transport, with the record of
// the chat error it is about. Every result is the cloud's receipt or one bare outcome code.
//
//   Task<Result<FeedbackReceipt>> sending = submit_feedback_report(std::move(report), thread_id, error_id, store);
//   auto receipt = co_await std::move(sending);  // error text: "feedback_auth_required", ...
#pragma once

#include <optional>
#include <string>

#include "auth/personal_credential.hpp"
#include "auth/services.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "feedback/diagnostics.hpp"
#include "feedback/report.hpp"
#include "status/support_errors.hpp"

namespace tavrin::feedback {

inline constexpr std::size_t kMaxReceiptBytes = 8'192;

// The record as one compact JSON object: error_id, code, thread_id, occurred_at, message, truncated.
[[nodiscard]] Result<std::string> support_error_json(const status::SupportDiagnostic& record);

// The request body, or the outcome code "feedback_invalid" / "feedback_too_large". Earlier original-error
// entries are dropped; with an error id on a chat report, one naming that error (the record text, or a
// marker that its details are gone) comes first among the recent errors under the diagnostics limits,
// and is dropped again (the diagnostics marked truncated) when the body would otherwise be too large.
[[nodiscard]] Result<std::string> prepare_feedback_body(FeedbackReport report, const std::optional<Uuid>& error_id,
                                                        const std::optional<std::string>& original_error);

// Sent through the services' cloud client, clock and key store; the request and its answer within the
// timings' submission limit, after which the outcome is unknown ("feedback_unconfirmed"). The chat error is looked up in
// `support_errors` (none: its details count as gone).
[[nodiscard]] Task<Result<FeedbackReceipt>> submit_feedback_report(
    FeedbackReport report, std::optional<std::string> thread_id, std::optional<Uuid> error_id,
    std::shared_ptr<status::SupportDiagnosticStore> support_errors,
    const auth::AuthServices& services = auth::program_auth_services(),
    FeedbackTimings timings = {});

}  // namespace tavrin::feedback
