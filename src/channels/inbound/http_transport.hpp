// The one reader of the messaging services' replies to a send: the HTTP status becomes the transport's
// send outcome (rate limits with their wait, 5xx as uncertain, other refusals as final), and a 2xx reply
// hands its JSON body to the caller, which reads its receipt or the service's own error from it.
//
//   auto reply = read_json_response(co_await client.open(std::move(request)));
//   if (!reply) co_return reply.error();            // the outcome as it stands
//   if (reply->body["ok"] == true) ...
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "channels/store/deliveries.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels {

// An address a service hands out to connect to: absolute, of `scheme`, with a host, without control
// characters, backslashes, credentials or fragment ("Remote service URLs must use " + scheme + " without
// credentials or fragments").
[[nodiscard]] Status validate_remote_url(std::string_view address, std::string_view scheme);

inline constexpr std::string_view kProviderAcceptedEvidence = "provider_accepted";

struct JsonReply {
  int status = 0;
  nlohmann::json body;
  // The reply's Retry-After when it is a whole number of seconds.
  std::optional<std::uint64_t> retry_after;
};

// The Retry-After value: visible ASCII and tabs only, an optional "+" then digits, no overflow.
std::optional<std::uint64_t> retry_after_value(std::string_view header);
// "503 Service Unavailable"; an unknown code gets "<unknown status code>".
std::string status_text(int status);

// A 2xx reply's JSON, or the send outcome: 429 a retryable refusal with its wait (header, then the
// body's retry_after rounded up, then parameters.retry_after), 5xx Unknown, any other status a final
// refusal; a client failure through delivery_error_from_request.
[[nodiscard]] Task<std::expected<JsonReply, TransportSendResult>> read_json_response(Result<HttpBodyStream> sent);
// NotDispatched when the connection or its TLS handshake could not be made (nothing was sent), else Unknown;
// the text never names the address.
TransportSendResult delivery_error_from_request(const Error& failure);
TransportSendResult provider_accepted_receipt(std::string provider_id);

}  // namespace tavrin::channels
