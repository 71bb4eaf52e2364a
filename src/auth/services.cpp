#include "auth/services.hpp"

#include "auth/personal/key.hpp"
#include "auth/personal/transport.hpp"

namespace tavrin::auth {

const AuthServices& program_auth_services() {
  static const AuthServices* services = new AuthServices{.clock = shared_real_clock(),
                                                         .timings = sign_in_timings_from_environment(),
                                                         .open_browser = {},
                                                         .key_store = {},
                                                         .cloud_client = std::nullopt};
  return *services;
}

personal::PlatformKeyStore& auth_key_store(const AuthServices& services) {
  return services.key_store ? *services.key_store : personal::platform_key_store();
}

Result<HttpClient> auth_cloud_client(const AuthServices& services) {
  if (services.cloud_client) return *services.cloud_client;
  return personal::cloud_http_client();
}

std::uint64_t sign_in_now_secs(const AuthServices& services) { return unix_seconds(services.clock->system_now()); }

}  // namespace tavrin::auth
