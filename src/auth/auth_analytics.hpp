// Where the sign-in, the device keys and the personal cloud hand their analytics events: the owners the desktop
// start-up fills in once the application's analytics state exists. Every `AuthServices` holds one, shared by
// its copies; a sign-in attempt and a cloud answer keep the one of the services they began under, so they
// report there even when they end where no services reach. One left empty reports nothing.
//
//   services.analytics->set_sign_in_state([app] { return app.try_state<analytics::AnalyticsState>(); });
//   if (auto state = services.analytics->sign_in_state()) record(*state);
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "auth/personal/key.hpp"
#include "core/locked_value.hpp"

namespace tavrin::analytics {
struct AnalyticsState;
}

namespace tavrin::auth {

namespace personal {
struct CloudOperation;
}

using SignInStateFinder = std::function<std::shared_ptr<analytics::AnalyticsState>()>;
using FirstCloudSuccess = std::function<void(const personal::CloudOperation&)>;

class AuthAnalytics {
 public:
  void set_sign_in_state(SignInStateFinder find);
  // The analytics client state sign-in events go to; null without a finder or when it answers none.
  std::shared_ptr<analytics::AnalyticsState> sign_in_state() const;

  void set_key_store(std::optional<personal::KeyStoreAnalytics> analytics);
  std::optional<personal::KeyStoreAnalytics> key_store() const;

  void set_first_cloud_success(FirstCloudSuccess record);
  FirstCloudSuccess first_cloud_success() const;

 private:
  LockedValue<SignInStateFinder> sign_in_state_;
  LockedValue<std::optional<personal::KeyStoreAnalytics>> key_store_;
  LockedValue<FirstCloudSuccess> first_cloud_success_;
};

}  // namespace tavrin::auth
