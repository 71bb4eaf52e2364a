#include "auth/auth_analytics.hpp"

namespace tavrin::auth {

void AuthAnalytics::set_sign_in_state(SignInStateFinder find) {
  std::lock_guard lock(mutex_);
  sign_in_state_ = std::move(find);
}

std::shared_ptr<analytics::AnalyticsState> AuthAnalytics::sign_in_state() const {
  SignInStateFinder find;
  {
    std::lock_guard lock(mutex_);
    find = sign_in_state_;
  }
  // Called outside the lock: the finder may take the application's own locks.
  return find ? find() : nullptr;
}

void AuthAnalytics::set_key_store(std::optional<personal::KeyStoreAnalytics> analytics) {
  std::lock_guard lock(mutex_);
  key_store_ = std::move(analytics);
}

std::optional<personal::KeyStoreAnalytics> AuthAnalytics::key_store() const {
  std::lock_guard lock(mutex_);
  return key_store_;
}

void AuthAnalytics::set_first_cloud_success(FirstCloudSuccess record) {
  std::lock_guard lock(mutex_);
  first_cloud_success_ = std::move(record);
}

FirstCloudSuccess AuthAnalytics::first_cloud_success() const {
  std::lock_guard lock(mutex_);
  return first_cloud_success_;
}

}  // namespace tavrin::auth
