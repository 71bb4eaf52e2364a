// Where the bearer token of an authenticated HTTP connection comes from, and the error code of a request
// refused for want of an authorization.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin {

// The code of a send refused for want of an authorization (no usable token, or a 401 the bearer could not
// renew past).
inline constexpr std::string_view kAuthorizationRequiredCode = "authorization_required";

// `renew` is asked once after a 401 to `rejected`: a different token is sent once more, the same one ends
// the request as authorization required.
class BearerSource {
 public:
  virtual ~BearerSource() = default;
  virtual Task<Result<std::string>> token() = 0;
  virtual Task<Result<std::string>> renew(std::string rejected) = 0;
};

}  // namespace tavrin
