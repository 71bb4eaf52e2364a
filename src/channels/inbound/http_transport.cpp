#include "channels/inbound/http_transport.hpp"

#include "core/ascii.hpp"
#include "core/curl_url.hpp"
#include "core/json.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include <curl/curl.h>

#include "models/providers/commands.hpp"

namespace tavrin::channels {
namespace {

bool remote_url_has_part(CURLU* url, CURLUPart which, std::string* out = nullptr) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return false;
  if (out) *out = text;
  curl_free(text);
  return true;
}

using nlohmann::json;

std::optional<std::uint64_t> body_retry_after(const json& body) {
  if (!body.is_object()) return std::nullopt;
  if (auto top = body.find("retry_after"); top != body.end() && top->is_number()) {
    const double seconds = std::ceil(top->get<double>());
    if (!(seconds > 0)) return 0;
    if (seconds >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(seconds);
  }
  if (auto parameters = body.find("parameters"); parameters != body.end() && parameters->is_object()) {
    if (auto inner = parameters->find("retry_after"); inner != parameters->end() && inner->is_number_integer()) {
      if (inner->is_number_unsigned()) return inner->get<std::uint64_t>();
      if (inner->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(inner->get<std::int64_t>());
    }
  }
  return std::nullopt;
}

json parsed_or_null(const Result<std::string>& body) {
  if (!body) return nullptr;
  json value = tavrin::parse_json_or_discarded(*body);
  return value.is_discarded() ? json(nullptr) : value;
}

}  // namespace

std::optional<std::uint64_t> retry_after_value(std::string_view header) {
  for (char c : header) {
    if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
  }
  if (header.starts_with('+')) header.remove_prefix(1);
  if (header.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : header) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(models::providers::http_reason_phrase(status));
}

TransportSendResult delivery_error_from_request(const Error& failure) {
  // The cause alone: the client's context names the request's method and address, which a delivery's
  // error does not show.
  // Only these say that nothing was sent; after any other failure the message may have been delivered.
  if (is_connect_failure(failure) || failure.code() == "tls") return SendNotDispatched{failure.message()};
  return SendUnknown{failure.message()};
}

TransportSendResult provider_accepted_receipt(std::string provider_id) {
  return SendAccepted{std::move(provider_id), std::string(kProviderAcceptedEvidence)};
}

Task<std::expected<JsonReply, TransportSendResult>> read_json_response(Result<HttpBodyStream> sent) {
  if (!sent) co_return std::unexpected(delivery_error_from_request(sent.error()));
  HttpBodyStream& reply = *sent;
  const int status = reply.status();
  std::optional<std::uint64_t> retry_after;
  if (auto header = reply.headers().get("Retry-After")) retry_after = retry_after_value(*header);
  if (status == 429) {
    Result<std::string> body = co_await reply.read_all();
    const json value = parsed_or_null(body);
    std::optional<std::uint64_t> wait = retry_after ? retry_after : body_retry_after(value);
    co_return std::unexpected(SendRejected{true, "The messaging service rate limit was reached", wait});
  }
  if (status >= 500 && status <= 599) {
    reply.cancel();
    co_return std::unexpected(SendUnknown{"The messaging service returned HTTP " + status_text(status)});
  }
  if (status >= 200 && status <= 299) {
    Result<std::string> body = co_await reply.read_all();
    // Past an accepting head the message went out, whatever broke the body's read.
    if (!body) co_return std::unexpected(SendUnknown{body.error().message()});
    json value = tavrin::parse_json_or_discarded(*body);
    if (value.is_discarded()) co_return std::unexpected(SendUnknown{"The messaging service returned a reply that is not JSON"});
    co_return JsonReply{status, std::move(value), retry_after};
  }
  reply.cancel();
  co_return std::unexpected(
      SendRejected{false, "The messaging service rejected the message (HTTP " + status_text(status) + ")", std::nullopt});
}

Status validate_remote_url(std::string_view address, std::string_view scheme) {
  const Status refused = fail("Remote service URLs must use " + std::string(scheme) + " without credentials or fragments");
  for (std::size_t i = 0; i < address.size(); ++i) {
    const auto byte = static_cast<unsigned char>(address[i]);
    if (byte < 0x20 || byte == 0x7F || address[i] == '\\') return refused;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < address.size() && static_cast<unsigned char>(address[i + 1]) <= 0x9F) return refused;
  }
  CurlUrl url(curl_url());
  const std::string text(address);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return refused;
  std::string found_scheme;
  std::string host;
  if (!remote_url_has_part(url.get(), CURLUPART_SCHEME, &found_scheme) || ascii_lower(found_scheme) != ascii_lower(scheme))
    return refused;
  if (!remote_url_has_part(url.get(), CURLUPART_HOST, &host) || host.empty()) return refused;
  if (remote_url_has_part(url.get(), CURLUPART_USER) || remote_url_has_part(url.get(), CURLUPART_PASSWORD) || remote_url_has_part(url.get(), CURLUPART_FRAGMENT))
    return refused;
  if (text.find('#') != std::string::npos) return refused;  // an empty fragment too
  return {};
}

}  // namespace tavrin::channels
