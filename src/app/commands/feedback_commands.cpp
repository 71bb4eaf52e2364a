// Feedback: the diagnostics the interface's dialog puts in a report, and the report handed over by the
// interface going to the maker cloud; the answer is the cloud's receipt or a bare outcome code as the
// error text.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/app_config.hpp"
#include "app/commands/bodies.hpp"
#include "app/timings.hpp"
#include "feedback/diagnostics.hpp"
#include "feedback/submission.hpp"
#include "platform/account_context.hpp"
#include "status/report.hpp"
#include "status/state.hpp"
#include "status/support_errors.hpp"

namespace tavrin::app::commands {
namespace {

Task<std::optional<std::vector<status::StatusGroup>>> status_groups(platform::framework::AppHandle app) {
  auto state = app.try_state<status::StatusState>();
  if (!state) co_return std::nullopt;
  auto report = co_await status::build_system_status_report(std::move(app), std::move(state));
  if (!report) co_return std::nullopt;
  co_return std::move(report->groups);
}

}  // namespace

Task<CommandReply> feedback_collect_diagnostics(CommandContext ctx, json /*args*/) {
  platform::framework::AppHandle app = ctx.app();
  feedback::DiagnosticsServices services{
      .app_version = kAppVersion,
      .os = "linux",
      .architecture = feedback::system_architecture(),
      .status_report = [app] { return status_groups(app); },
      .os_version = [] { return feedback::system_os_version(); },
      .profile_folder = [] { return platform::current_profile_dir(); },
      .clock = shared_real_clock(),
      .timings = feedback::feedback_timings(program_timings(app).overrides),
  };
  Task<feedback::FeedbackDiagnostics> collecting = feedback::collect_feedback_diagnostics(std::move(services));
  feedback::FeedbackDiagnostics diagnostics = co_await std::move(collecting);
  co_return feedback::write_feedback_diagnostics(diagnostics);
}

Task<CommandReply> feedback_submit(CommandContext ctx, json args) {
  // `report` is declared as any record so that its array form gets through; a report that does not read
  // is refused with the argument decoding's own wording.
  auto report = feedback::read_feedback_report(args.at("report"));
  if (!report) {
    co_return command_failure(
        fmt::format("invalid args `report` for command `{}`: {}", ctx.command(), report.error().what()));
  }
  std::optional<feedback::Uuid> error_id;
  if (auto given = args.find("errorId"); given != args.end() && given->is_string()) {
    error_id = feedback::Uuid::parse(given->get_ref<const std::string&>());
  }
  std::optional<std::string> thread_id;
  if (auto given = args.find("threadId"); given != args.end() && given->is_string()) thread_id = given->get<std::string>();
  Task<Result<feedback::FeedbackReceipt>> submitting = feedback::submit_feedback_report(
      std::move(*report), std::move(thread_id), error_id, ctx.app().try_state<status::SupportDiagnosticStore>(),
      auth::program_auth_services(), feedback::feedback_timings(program_timings(ctx.app()).overrides));
  auto receipt = co_await std::move(submitting);
  if (!receipt) co_return command_failure(receipt.error().what());
  co_return feedback::write_feedback_receipt(*receipt);
}

}  // namespace tavrin::app::commands
