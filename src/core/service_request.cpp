#include "core/service_request.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavrin {
namespace {

std::string service_status_failure(int status) {
  return "Service request failed (HTTP " + std::to_string(status) + ")";
}

// The cause is dropped: only the class of the failure reaches the user.
std::string classify_send_failure(const Error& error) {
  const std::string code(error.code());
  // A time-out while connecting is a time-out too, not an unreachable service.
  if (code == "timeout" || code == "connect_timeout") return std::string(kServiceTimedOut);
  if (code == "connect" || code == "tls") return std::string(kServiceUnreachable);
  if (code == "too_large") return std::string(kServiceAnswerTooLarge);
  return std::string(kServiceRequestFailed);
}

// A service's JSON answer is read whole and parsed: bounded, so that neither the reading nor the parse
// can outgrow the request's time limit or the program's memory, whatever the service sends.
void cap_answer(HttpClientRequest& request) {
  if (request.max_body == 0 || request.max_body > kMaxServiceAnswer) request.max_body = kMaxServiceAnswer;
}

}  // namespace

Task<Result<HttpBodyStream>> send_service_request(HttpClient client, HttpClientRequest request) {
  auto response = co_await client.open(std::move(request));
  if (!response) co_return fail(classify_send_failure(response.error()));
  const int status = response->status();
  if (status >= 300 && status <= 399) {
    response->cancel();
    co_return fail(service_status_failure(status));
  }
  co_return std::move(*response);
}

Task<Result<std::pair<std::uint16_t, nlohmann::json>>> send_service_request_json(HttpClient client,
                                                                                HttpClientRequest request) {
  cap_answer(request);
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream response, co_await send_service_request(std::move(client), std::move(request)));
  const auto status = static_cast<std::uint16_t>(response.status());
  auto body = co_await response.read_all();
  if (!body && body.error().code() == "too_large") co_return fail(std::string(kServiceAnswerTooLarge));
  Result<nlohmann::json> value = body ? parse_json(*body) : Result<nlohmann::json>(fail(body.error()));
  if (!value) co_return fail("The service returned an invalid response (HTTP " + std::to_string(status) + ")");
  co_return std::pair<std::uint16_t, nlohmann::json>(status, std::move(*value));
}

Task<Result<nlohmann::json>> fetch_service_json(HttpClient client, HttpClientRequest request) {
  cap_answer(request);
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream response, co_await send_service_request(std::move(client), std::move(request)));
  const int status = response.status();
  if (status < 200 || status > 299) {
    response.cancel();
    co_return fail(service_status_failure(status));
  }
  auto body = co_await response.read_all();
  if (!body && body.error().code() == "too_large") co_return fail(std::string(kServiceAnswerTooLarge));
  Result<nlohmann::json> value = body ? parse_json(*body) : Result<nlohmann::json>(fail(body.error()));
  if (!value) co_return fail("The service returned an invalid response");
  co_return std::move(*value);
}

}  // namespace tavrin
