#include "auth/auth_analytics.hpp"

namespace tavrin::auth {

void AuthAnalytics::set_sign_in_state(SignInStateFinder find) { sign_in_state_.set(std::move(find)); }

std::shared_ptr<analytics::AnalyticsState> AuthAnalytics::sign_in_state() const {
  // Called on a copy, outside the lock: the finder may take the application's own locks.
  const SignInStateFinder find = sign_in_state_.get();
  return find ? find() : nullptr;
}

void AuthAnalytics::set_key_store(std::optional<personal::KeyStoreAnalytics> analytics) { key_store_.set(std::move(analytics)); }
std::optional<personal::KeyStoreAnalytics> AuthAnalytics::key_store() const { return key_store_.get(); }

void AuthAnalytics::set_first_cloud_success(FirstCloudSuccess record) { first_cloud_success_.set(std::move(record)); }
FirstCloudSuccess AuthAnalytics::first_cloud_success() const { return first_cloud_success_.get(); }

}  // namespace tavrin::auth
