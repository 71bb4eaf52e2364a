// Feedback: the report handed over by the interface goes to the maker cloud; the answer is the cloud's
// receipt or a bare outcome code as the error text.
#include <optional>
#include <string>

#include "app/commands/bodies.hpp"
#include "feedback/submission.hpp"

namespace tavrin::app::commands {

Task<CommandReply> feedback_submit(CommandContext /*ctx*/, json args) {
  auto report = feedback::read_feedback_report(args.at("report"));
  if (!report) co_return command_failure(report.error().what());
  std::optional<auth::personal::Uuid> error_id;
  if (auto given = args.find("errorId"); given != args.end() && given->is_string()) {
    error_id = auth::personal::Uuid::parse(given->get_ref<const std::string&>());
  }
  std::optional<std::string> thread_id;
  if (auto given = args.find("threadId"); given != args.end() && given->is_string()) thread_id = given->get<std::string>();
  Task<Result<feedback::FeedbackReceipt>> submitting =
      feedback::submit_feedback_report(std::move(*report), std::move(thread_id), error_id);
  auto receipt = co_await std::move(submitting);
  if (!receipt) co_return command_failure(receipt.error().what());
  co_return feedback::feedback_receipt_json(*receipt);
}

}  // namespace tavrin::app::commands
