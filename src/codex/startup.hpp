// What the agent runtime's chat path takes from owners outside it (the interface, the status reports, the
// managed integration service, computer use), handed over in one record by the desktop start-up.
//
//   auto missing = codex::register_codex_startup(app, {.feature_alert_presenter = presenter, ...});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codex/alerts.hpp"
#include "codex/computer_use.hpp"
#include "codex/turn/diagnostics.hpp"
#include "codex/turn/protected_tools.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::codex {

struct CodexRegistrations {
  // Without it a broken chat runtime or transcription is not told to the user.
  std::shared_ptr<const FeatureAlertPresenter> feature_alert_presenter;
  // Without it a failed run's support error is kept as redacted text.
  turn::SupportErrorRecorder support_error_recorder;
  // The managed integration service's protected call; without it every protected action is refused as
  // unavailable.
  turn::ProtectedActionRunner protected_action_runner;
  // The broker client and the policy of computer use; without it computer use is off for every turn.
  std::shared_ptr<const ComputerUseAccess> computer_use;
};

// The names `register_codex_startup` gives the members of the record.
inline constexpr std::string_view kFeatureAlertPresenterSeam = "the feature alert presenter";
inline constexpr std::string_view kSupportErrorRecorderSeam = "the support error recorder";
inline constexpr std::string_view kProtectedActionRunnerSeam = "the protected action runner";
inline constexpr std::string_view kComputerUseSeam = "the agent turns' computer use";

// Installs every member that is given (on `app`: the presenter in its feature alerts, and computer use and
// the protected action runner for the agent runtime's state) and answers the names of those left out.
std::vector<std::string> register_codex_startup(const platform::framework::AppHandle& app,
                                                CodexRegistrations registrations);

// The feature alerts of `app`, made on first use.
std::shared_ptr<FeatureBrokenAlerts> feature_alerts_of(const platform::framework::AppHandle& app);
// The runs under way of `app` and their support error recorder, made on first use.
turn::RunDiagnosticsRegistry& run_diagnostics_of(const platform::framework::AppHandle& app);
// The computer use registered on `app`; none when start-up registered none.
std::shared_ptr<const ComputerUseAccess> registered_computer_use(const platform::framework::AppHandle& app);
// The protected action runner registered on `app`; empty when start-up registered none.
turn::ProtectedActionRunner registered_protected_actions(const platform::framework::AppHandle& app);

}  // namespace tavrin::codex
