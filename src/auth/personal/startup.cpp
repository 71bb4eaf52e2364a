#include "auth/personal/startup.hpp"

#include "core/seams.hpp"

namespace tavrin::auth::personal {

std::vector<std::string> register_personal_startup(const AuthServices& services, PersonalRegistrations registrations) {
  SeamRegistrar seams;
  seams.offer(kKeyStoreAnalyticsSeam, std::move(registrations.key_store_analytics),
              [&services](std::optional<KeyStoreAnalytics> analytics) {
                services.analytics->set_key_store(std::move(analytics));
              });
  seams.offer(kFirstCloudSuccessSeam, std::move(registrations.first_cloud_success),
              [&services](FirstCloudSuccess record) {
                services.analytics->set_first_cloud_success(std::move(record));
              });
  return std::move(seams).missing();
}

}  // namespace tavrin::auth::personal
