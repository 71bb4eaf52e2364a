#include "integrations/google/services.hpp"

#include "core/json.hpp"
#include "core/service_request.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::integrations::google {

Task<Result<HttpClientResponse>> send_and_read(HttpClient client, HttpClientRequest request) {
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream stream,
                             co_await tavrin::send_service_request(std::move(client), std::move(request)));
  HttpClientResponse reply{.status = stream.status(), .headers = stream.headers(), .body = {}};
  auto body = co_await stream.read_all();
  if (!body && body.error().code() == "too_large") co_return fail(std::string(kServiceAnswerTooLarge));
  // A body that broke off comes back empty under its status, so that each reader says it in its own
  // words: the JSON reader names the status, the account read judges the status first.
  if (body) reply.body = std::move(*body);
  co_return reply;
}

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
  // Under the cap of every service's JSON answer: a token answer is a few hundred bytes.
  if (request.max_body == 0 || request.max_body > kMaxServiceAnswer) request.max_body = kMaxServiceAnswer;
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClientResponse reply, co_await send_request(std::move(client), std::move(request)));
  const auto status = static_cast<std::uint16_t>(reply.status);
  auto body = tavrin::parse_json_or_discarded(reply.body);
  if (body.is_discarded())
    co_return fail("The service returned an invalid response (HTTP " + std::to_string(status) + ")");
  co_return std::pair{status, std::move(body)};
}

}  // namespace tavrin::integrations::google
