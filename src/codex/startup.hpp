// What the agent runtime's chat path takes from owners outside it (the interface, the status reports, the
// managed integration service, the program's own tool catalogue), handed over in one record by the
// desktop start-up.
//
//   auto missing = codex::register_codex_startup({.feature_alert_presenter = presenter, ...});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codex/alerts.hpp"
#include "codex/turn/diagnostics.hpp"
#include "codex/turn/protected_tools.hpp"

namespace tavrin::codex {

struct CodexRegistrations {
  // Without it a broken chat runtime or transcription is not told to the user.
  std::shared_ptr<const FeatureAlertPresenter> feature_alert_presenter;
  // Without it a failed run's support error is kept as redacted text.
  turn::SupportErrorRecorder support_error_recorder;
  // The managed integration service's protected call; without it every protected action is refused as
  // unavailable.
  turn::ProtectedActionRunner protected_action_runner;
};

// The names `register_codex_startup` gives the members of the record.
inline constexpr std::string_view kFeatureAlertPresenterSeam = "the feature alert presenter";
inline constexpr std::string_view kSupportErrorRecorderSeam = "the support error recorder";
inline constexpr std::string_view kProtectedActionRunnerSeam = "the protected action runner";

// Installs every member that is given and answers the names of those left out.
std::vector<std::string> register_codex_startup(CodexRegistrations registrations);

}  // namespace tavrin::codex
