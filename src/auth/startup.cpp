#include "auth/startup.hpp"

#include "core/seams.hpp"

namespace tavrin::auth {

std::vector<std::string> register_auth_startup(const platform::framework::AppHandle& app, const AuthServices& services,
                                               AuthRegistrations registrations) {
  SeamRegistrar seams;
  seams.offer(kSignInAnalyticsSeam, std::move(registrations.sign_in_analytics),
              [&services](SignInStateFinder find) { services.analytics->set_sign_in_state(std::move(find)); });
  seams.offer(kMainWindowRevealSeam, std::move(registrations.reveal_main_window), [&](MainWindowReveal reveal) {
    if (!app.try_state<SignInWindow>()) app.manage(std::make_shared<SignInWindow>(SignInWindow{std::move(reveal)}));
  });
  return std::move(seams).missing();
}

}  // namespace tavrin::auth
