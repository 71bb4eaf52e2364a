// Calls to outside services other than the maker cloud, with one set of short texts for their failures.
// The caller builds the request with its own client, time-outs and credentials and judges the reply.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(nlohmann::json info, co_await fetch_service_json(client, std::move(request)));
#pragma once

#include <cstdint>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace tavrin {

inline constexpr std::string_view kServiceTimedOut = "Service request timed out; retry when your connection is available";
inline constexpr std::string_view kServiceUnreachable =
    "Could not connect to the service; check your network and TLS configuration";
inline constexpr std::string_view kServiceRequestFailed = "Secure service request failed; check your connection";

// The largest JSON answer the two readers below take (a request may ask for less with max_body); a longer
// one fails with kServiceAnswerTooLarge.
inline constexpr std::size_t kMaxServiceAnswer = 4u << 20;
inline constexpr std::string_view kServiceAnswerTooLarge =
    "The service's answer is too large to read; retry later or check the service";

// Sends once; a redirect status fails with "Service request failed (HTTP <status>)", any other comes back
// unread.
[[nodiscard]] Task<Result<HttpBodyStream>> send_service_request(HttpClient client, HttpClientRequest request);
// The status with the body as one JSON value, whatever the status.
[[nodiscard]] Task<Result<std::pair<std::uint16_t, nlohmann::json>>> send_service_request_json(HttpClient client,
                                                                                              HttpClientRequest request);
// The JSON body of a 2xx reply.
[[nodiscard]] Task<Result<nlohmann::json>> fetch_service_json(HttpClient client, HttpClientRequest request);

}  // namespace tavrin
