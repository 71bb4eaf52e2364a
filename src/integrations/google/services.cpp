#include "integrations/google/services.hpp"

#include "core/json.hpp"

#include <nlohmann/json.hpp>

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

Task<Result<std::pair<std::uint16_t, nlohmann::json>>> GoogleAccountServices::send_service_request_json(
    HttpClient client, HttpClientRequest request) const {
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClientResponse reply, co_await send_request(std::move(client), std::move(request)));
  const auto status = static_cast<std::uint16_t>(reply.status);
  auto body = tavrin::parse_json_or_discarded(reply.body);
  if (body.is_discarded())
    co_return fail("The service returned an invalid response (HTTP " + std::to_string(status) + ")");
  co_return std::pair{status, std::move(body)};
}

}  // namespace tavrin::integrations::google
