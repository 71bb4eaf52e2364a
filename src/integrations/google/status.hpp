// The health of each Google connection, read without changing anything: the stored token, its scope and
// expiry, then one small authenticated read with a short limit; and the two status commands over it.
// The all-services result is cached for 30 s (by the status generation it was taken under) and refreshed
// by one caller at a time.
//
//   nlohmann::json all = co_await cached_google_status(services);  // an object, or the in-progress text
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "integrations/google/mod.hpp"

namespace tavrin::integrations::google {

struct GoogleAccountServices;

// Google's error object names a usage limit; and a permission denial (code 403 or PERMISSION_DENIED with
// one of the scope reasons).
bool is_google_rate_limited(const nlohmann::json& error);
bool is_google_permission_denied(const nlohmann::json& error);

// {"detail","detail_code","email","error","status"}; never fails.
[[nodiscard]] Task<nlohmann::json> probe_google_service(const GoogleAccountServices& services, GoogleService service);
// {"calendar","drive","gmail"}, each service's record.
[[nodiscard]] Task<nlohmann::json> check_all_google_services(const GoogleAccountServices& services);
// The all-services object, fresh or cached, or the text "Google integration check is already in progress".
[[nodiscard]] Task<nlohmann::json> cached_google_status(const GoogleAccountServices& services);

// `status` rewritten from `detail_code` to connected, error or disconnected; an unverified record
// without an account fails with "Google credentials could not be checked. Try again later."
[[nodiscard]] Result<nlohmann::json> normalize_google_status(nlohmann::json record);

// The commands: one service live (with `service` as given), or all through the cache.
[[nodiscard]] Task<Result<nlohmann::json>> check_google_service_status(const GoogleAccountServices& services,
                                                                       std::string service_argument);
[[nodiscard]] Task<Result<nlohmann::json>> check_all_google_status(const GoogleAccountServices& services,
                                                                   std::optional<bool> refresh);

}  // namespace tavrin::integrations::google
