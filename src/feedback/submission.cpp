#include "feedback/submission.hpp"

#include <utility>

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
  co_return read_feedback_receipt(body);
}

}  // namespace

Result<std::string> support_error_record_json(const status::SupportDiagnostic& record) {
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

Result<FeedbackReceipt> read_feedback_receipt(std::string_view body) {
  auto document = parse_json_strict(body);
  if (!document || !document->is_object()) return outcome(kUnconfirmed);
  auto id = document->find("report_id");
  auto status = document->find("status");
  if (id == document->end() || status == document->end() || !id->is_string() || !status->is_string() ||
      status->get_ref<const std::string&>() != "received") {
    return outcome(kUnconfirmed);
  }
  auto report_id = auth::personal::Uuid::parse(id->get_ref<const std::string&>());
  if (!report_id) return outcome(kUnconfirmed);
  return FeedbackReceipt{*report_id, "received"};
}

Task<Result<FeedbackReceipt>> submit_feedback_report(FeedbackReport report, std::optional<std::string> thread_id,
                                                     std::optional<auth::personal::Uuid> error_id,
                                                     const auth::AuthServices& services) {
  std::optional<std::string> record_text;
  if (thread_id && error_id && report.source == "chat") {
    if (auto record = status::find_support_diagnostic(*thread_id, *error_id)) {
      TAVRIN_CO_ASSIGN_OR_RETURN(record_text, support_error_record_json(*record));
    }
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string body, build_feedback_body(report, error_id, record_text));

  auth::personal::RequestCustomisation customise = [body = std::move(body)](HttpClientRequest prepared) {
    prepared.timeout = kFeedbackLimit;
    prepared.set_header("Content-Type", "application/json");
    prepared.body = body;
    return prepared;
  };
  const auth::personal::PersonalCloudOperation operation{.kind = auth::personal::PersonalCloudOperationKind::Feedback};
  // Sent once: an answer that never came leaves the outcome unknown, and the report is not repeated.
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

ordered_json feedback_receipt_json(const FeedbackReceipt& receipt) {
  ordered_json out = ordered_json::object();
  out["report_id"] = receipt.report_id.to_string();
  out["status"] = receipt.status;
  return out;
}

}  // namespace tavrin::feedback
