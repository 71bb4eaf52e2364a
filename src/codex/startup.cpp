#include "codex/startup.hpp"

#include "codex/turn/approvals.hpp"
#include "core/seams.hpp"

namespace tavrin::codex {

namespace {

// The application's slot for the registered computer use, filled at start-up before any turn reads it.
struct RegisteredComputerUse {
  std::shared_ptr<const ComputerUseAccess> access;
};

}  // namespace

std::vector<std::string> register_codex_startup(const platform::framework::AppHandle& app,
                                                CodexRegistrations registrations) {
  SeamRegistrar seams;
  seams.offer(kFeatureAlertPresenterSeam, std::move(registrations.feature_alert_presenter),
              set_feature_alert_presenter);
  seams.offer(kSupportErrorRecorderSeam, std::move(registrations.support_error_recorder),
              turn::set_support_error_recorder);
  seams.offer(kProtectedActionRunnerSeam, std::move(registrations.protected_action_runner),
              turn::set_protected_action_runner);
  seams.offer(kComputerUseSeam, std::move(registrations.computer_use), [&](std::shared_ptr<const ComputerUseAccess> access) {
    auto slot = app.try_state<RegisteredComputerUse>();
    if (!slot) {
      slot = std::make_shared<RegisteredComputerUse>();
      app.manage(slot);
    }
    slot->access = std::move(access);
  });
  return std::move(seams).missing();
}

std::shared_ptr<const ComputerUseAccess> registered_computer_use(const platform::framework::AppHandle& app) {
  auto slot = app.try_state<RegisteredComputerUse>();
  return slot ? slot->access : nullptr;
}

}  // namespace tavrin::codex
