// What the sign-in takes from owners outside auth (analytics, the main window), handed over in one record by
// the desktop start-up. The window's reveal is kept as the application's state, where a sign-in callback's
// handling finds it; the analytics state is found through the program's sign-in services, since the flows
// that record events (completion, the maintenance loops) run without an application.
//
//   auto missing = auth::register_auth_startup(app, auth::program_auth_services(),
//                                              {.sign_in_analytics = ..., .reveal_main_window = ...});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/deep_link.hpp"
#include "auth/services.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::analytics {
struct AnalyticsState;
}

namespace tavrin::auth {

struct AuthRegistrations {
  // Where the sign-in finds the analytics client state; without it the sign-in records no events.
  SignInStateFinder sign_in_analytics;
  // Brings the main window forward when a sign-in callback is accepted; without it the window stays as it is.
  MainWindowReveal reveal_main_window;
};

// The names `register_auth_startup` gives the members of the record.
inline constexpr std::string_view kSignInAnalyticsSeam = "the sign-in analytics state";
inline constexpr std::string_view kMainWindowRevealSeam = "the main window reveal of a sign-in callback";

// Installs every member that is given (the analytics finder in the services' analytics, the reveal on `app`,
// which keeps one registered before) and answers the names of those left out.
std::vector<std::string> register_auth_startup(const platform::framework::AppHandle& app, const AuthServices& services,
                                               AuthRegistrations registrations);

}  // namespace tavrin::auth
