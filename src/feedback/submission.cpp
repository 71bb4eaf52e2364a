#include "feedback/submission.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "auth/personal/cloud.hpp"
#include "auth/personal/key.hpp"
#include "core/json.hpp"

namespace tavrin::feedback {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kAuthRequired = "feedback_auth_required";
constexpr std::string_view kUnconfirmed = "feedback_unconfirmed";

std::unexpected<Error> outcome(std::string_view code) { return fail(std::string(code)); }

// The answer of a 200 or 202, cut off past its cap.
Task<Result<FeedbackReceipt>> read_receipt(HttpBodyStream response) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next();
    if (!chunk) co_return outcome(kUnconfirmed);
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > kMaxReceiptBytes) {
      response.cancel();
      co_return outcome(kUnconfirmed);
    }
    body += **chunk;
  }
  auto receipt = parse_feedback_receipt(body);
  if (!receipt) co_return outcome(kUnconfirmed);
  co_return *receipt;
}

void drop_original_errors(FeedbackDiagnostics& diagnostics) {
  std::erase_if(diagnostics.recent_errors, [](const FeedbackError& error) { return error.source == kOriginalErrorSource; });
}

// Ends the report's request when the limit has passed since it got under way; then stays until the
// exchange, failing, has ended and cancels this.
Task<void> end_at_limit(AsyncEvent under_way, FeedbackTimings timings, CancelToken limit_passed) {
  if (Status began = co_await under_way.wait(); !began) co_return;
  co_await timings.submission_wait(timings.submission_limit);
  limit_passed.cancel();
  (void)co_await AsyncEvent().wait();
}

Task<Result<FeedbackReceipt>> send_and_read(auth::personal::RequestCustomisation customise,
                                            const auth::AuthServices& services) {
  const auth::personal::PersonalCloudOperation operation{.kind = auth::personal::PersonalCloudOperationKind::Feedback};
  // Sent once by this side: an answer that never came leaves the outcome unknown, and resending is the
  // interface's choice (the submission id makes it safe).
  Task<Result<auth::personal::PersonalCloudResponse>> sending =
      auth::personal::send_personal_request(operation, std::move(customise), services);
  auto sent = co_await std::move(sending);
  if (!sent) {
    const std::string text = sent.error().what();
    if (text.find("personal_sign_in_required") != std::string::npos ||
        text.find(auth::personal::kKeyLostText) != std::string::npos) {
      co_return outcome(kAuthRequired);
    }
    co_return outcome(kUnconfirmed);
  }
  const int status = sent->response.status();
  if (status != 200 && status != 202) co_return outcome(feedback_status_code(status));
  Task<Result<FeedbackReceipt>> reading = read_receipt(std::move(sent->response));
  co_return co_await std::move(reading);
}

Task<Result<FeedbackReceipt>> exchange(std::string body, FeedbackTimings timings, const auth::AuthServices& services) {
  // The limit covers the report's own request, its sending and the whole answer, and ends only that
  // request: a session renewal before it runs to its end, since one cut short could spend the refresh token
  // without keeping its successor.
  CancelToken limit_passed;
  AsyncEvent under_way;
  auth::personal::RequestCustomisation customise = [body = std::move(body), limit_passed,
                                                    under_way](HttpClientRequest prepared) {
    prepared.set_header("Content-Type", "application/json");
    prepared.body = body;
    prepared.timeout = std::chrono::milliseconds(0);  // the limit below is the request's only one
    prepared.cancel = limit_passed;
    under_way.set();
    return prepared;
  };
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (send_and_read(std::move(customise), services) ||
                         end_at_limit(under_way, std::move(timings), limit_passed));
  if (raced.index() != 0) co_return outcome(kUnconfirmed);
  co_return std::get<0>(std::move(raced));
}

}  // namespace

Result<std::string> support_error_json(const status::SupportDiagnostic& record) {
  ordered_json out = ordered_json::object();
  out["error_id"] = record.error_id.to_string();
  out["code"] = record.code;
  out["thread_id"] = record.thread_id;
  out["occurred_at"] = record.occurred_at;
  out["message"] = record.message;
  out["truncated"] = record.truncated;
  try {
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    return outcome(kFeedbackInvalid);
  }
}

Result<std::string> prepare_feedback_body(FeedbackReport report, const std::optional<Uuid>& error_id,
                                          const std::optional<std::string>& original_error) {
  TAVRIN_RETURN_IF_ERROR(serialize_feedback_report(report));
  drop_original_errors(report.diagnostics);
  if (!error_id || report.source != FeedbackSource::chat) return serialize_feedback_report(report);
  std::string message;
  if (original_error) {
    message = *original_error;
  } else {
    ordered_json unavailable = ordered_json::object();
    unavailable["error_id"] = error_id->to_string();
    unavailable["status"] = "diagnostic_details_unavailable";
    message = unavailable.dump();
  }
  auto& errors = report.diagnostics.recent_errors;
  errors.insert(errors.begin(), FeedbackError{.source = std::string(kOriginalErrorSource), .message = std::move(message)});
  enforce_diagnostics_limits(report.diagnostics);
  auto body = serialize_feedback_report(report);
  if (body || body.error().what() != kFeedbackTooLarge) return body;
  drop_original_errors(report.diagnostics);
  report.diagnostics.truncated = true;
  return serialize_feedback_report(report);
}

Task<Result<FeedbackReceipt>> submit_feedback_report(FeedbackReport report, std::optional<std::string> thread_id,
                                                     std::optional<Uuid> error_id,
                                                     std::shared_ptr<status::SupportDiagnosticStore> support_errors,
                                                     const auth::AuthServices& services,
                                                     FeedbackTimings timings) {
  std::optional<std::string> original_error;
  if (thread_id && error_id && report.source == FeedbackSource::chat && support_errors) {
    if (auto record = support_errors->find(*thread_id, *error_id)) {
      TAVRIN_CO_ASSIGN_OR_RETURN(original_error, support_error_json(*record));
    }
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string body, prepare_feedback_body(std::move(report), error_id, original_error));
  // Past the limit the report may or may not have arrived: the outcome is unconfirmed.
  Task<Result<FeedbackReceipt>> exchanging = exchange(std::move(body), std::move(timings), services);
  co_return co_await std::move(exchanging);
}

}  // namespace tavrin::feedback
