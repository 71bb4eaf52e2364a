// What the personal cloud sign-in takes from owners outside it (analytics), handed over in one record by
// the desktop start-up and kept in the analytics of the program's sign-in services.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/personal/cloud.hpp"
#include "auth/personal/key.hpp"

namespace tavrin::auth::personal {

struct PersonalRegistrations {
  // Without it device key failures are not reported.
  std::optional<KeyStoreAnalytics> key_store_analytics;
  // Without it the first clean cloud answer after a sign-in is not reported.
  FirstCloudSuccess first_cloud_success;
};

// The names `register_personal_startup` gives the members of the record.
inline constexpr std::string_view kKeyStoreAnalyticsSeam = "the device key failure analytics";
inline constexpr std::string_view kFirstCloudSuccessSeam = "the first cloud success report";

// Installs every member that is given in `services` and answers the names of those left out.
std::vector<std::string> register_personal_startup(const AuthServices& services, PersonalRegistrations registrations);

}  // namespace tavrin::auth::personal
