#include "codex/startup.hpp"

#include "codex/turn/approvals.hpp"
#include "core/seams.hpp"

namespace tavrin::codex {

namespace {

// The application's slot for the owners the agent runtime's state takes, filled at start-up before any
// turn reads it.
struct RegisteredTurnOwners {
  std::shared_ptr<const ComputerUseAccess> computer_use;
  turn::ProtectedActionRunner protected_actions;
};

RegisteredTurnOwners& turn_owners_slot(const platform::framework::AppHandle& app) {
  return *app.state_or_make<RegisteredTurnOwners>();
}

}  // namespace

turn::RunDiagnosticsRegistry& run_diagnostics_of(const platform::framework::AppHandle& app) {
  return *app.state_or_make<turn::RunDiagnosticsRegistry>();
}

std::shared_ptr<FeatureBrokenAlerts> feature_alerts_of(const platform::framework::AppHandle& app) {
  return app.state_or_make<FeatureBrokenAlerts>();
}

std::vector<std::string> register_codex_startup(const platform::framework::AppHandle& app,
                                                CodexRegistrations registrations) {
  SeamRegistrar seams;
  seams.offer(kFeatureAlertPresenterSeam, std::move(registrations.feature_alert_presenter),
              [&](std::shared_ptr<const FeatureAlertPresenter> presenter) {
                feature_alerts_of(app)->set_presenter(std::move(presenter));
              });
  seams.offer(kSupportErrorRecorderSeam, std::move(registrations.support_error_recorder),
              [&](turn::SupportErrorRecorder recorder) {
                run_diagnostics_of(app).set_support_error_recorder(std::move(recorder));
              });
  seams.offer(kProtectedActionRunnerSeam, std::move(registrations.protected_action_runner),
              [&](turn::ProtectedActionRunner runner) { turn_owners_slot(app).protected_actions = std::move(runner); });
  seams.offer(kComputerUseSeam, std::move(registrations.computer_use),
              [&](std::shared_ptr<const ComputerUseAccess> access) { turn_owners_slot(app).computer_use = std::move(access); });
  return std::move(seams).missing();
}

std::shared_ptr<const ComputerUseAccess> registered_computer_use(const platform::framework::AppHandle& app) {
  auto slot = app.try_state<RegisteredTurnOwners>();
  return slot ? slot->computer_use : nullptr;
}

turn::ProtectedActionRunner registered_protected_actions(const platform::framework::AppHandle& app) {
  auto slot = app.try_state<RegisteredTurnOwners>();
  return slot ? slot->protected_actions : turn::ProtectedActionRunner{};
}

}  // namespace tavrin::codex
