#include "codex/startup.hpp"

#include "codex/turn/approvals.hpp"
#include "core/seams.hpp"

namespace tavrin::codex {

std::vector<std::string> register_codex_startup(CodexRegistrations registrations) {
  SeamRegistrar seams;
  seams.offer(kFeatureAlertPresenterSeam, std::move(registrations.feature_alert_presenter),
              set_feature_alert_presenter);
  seams.offer(kSupportErrorRecorderSeam, std::move(registrations.support_error_recorder),
              turn::set_support_error_recorder);
  seams.offer(kProtectedActionRunnerSeam, std::move(registrations.protected_action_runner),
              turn::set_protected_action_runner);
  return std::move(seams).missing();
}

}  // namespace tavrin::codex
