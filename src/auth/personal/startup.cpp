#include "auth/personal/startup.hpp"

#include "core/seams.hpp"

namespace tavrin::auth::personal {

std::vector<std::string> register_personal_startup(PersonalRegistrations registrations) {
  SeamRegistrar seams;
  seams.offer(kKeyStoreAnalyticsSeam, std::move(registrations.key_store_analytics), register_key_store_analytics);
  seams.offer(kFirstCloudSuccessSeam, std::move(registrations.first_cloud_success), register_first_cloud_success);
  return std::move(seams).missing();
}

}  // namespace tavrin::auth::personal
