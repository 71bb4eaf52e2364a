#include "integrations/google/services.hpp"

namespace tavrin::integrations::google {

Result<HttpClient> GoogleAccountServices::build_https_client(std::chrono::milliseconds timeout) const {
  HttpClientConfig config = client_config;
  config.total_timeout = timeout;
  config.https_only = true;
  config.follow_redirects = false;
  auto client = HttpClient::create(std::move(config));
  if (!client) return fail(std::string(kClientInitFailed));
  return client;
}

}  // namespace tavrin::integrations::google
