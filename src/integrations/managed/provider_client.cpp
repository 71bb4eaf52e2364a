#include "integrations/managed/provider_client.hpp"

#include <charconv>

#include <boost/url/parse.hpp>

namespace tavrin::integrations::managed {

using nlohmann::json;

Result<HttpClient> build_integration_http_client(const IntegrationHttpTrust& trust, const ProviderClientTimings& timings,
                                                 std::optional<std::chrono::milliseconds> total) {
  HttpClientConfig config;
  config.total_timeout = total;
  config.connect_timeout = timings.http_connect;
  config.min_tls = TlsVersion::v1_2;
  config.https_only = true;
  config.follow_redirects = false;
  config.proxy = ProxyMode::none;
  config.extra_ca_pem = trust.extra_ca_pem;
  config.system_roots = trust.system_roots;
  config.environment = read_http_environment(trust.ca_files);
  return HttpClient::create(std::move(config));
}

Status check_integration_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("Invalid integration endpoint.");
  const auto& u = *parsed;
  if (u.scheme() != "https" || !u.has_authority() || u.host().empty() || !u.user().empty() || u.has_password() ||
      u.has_fragment()) {
    return fail("Integration endpoints must be HTTPS URLs without embedded credentials.");
  }
  return {};
}

namespace {

// The provider's code as it sent it: any integer JSON-RPC allows, not only those an int holds.
json rpc_error_code(const json& rpc_error) {
  auto code = rpc_error.find("code");
  return code != rpc_error.end() && code->is_number_integer() ? *code : json(0);
}

}  // namespace

std::string IntegrationRequestError::error_text() const {
  if (kind != RequestErrorKind::provider) return text;
  std::string out = "Integration provider returned JSON-RPC error " + rpc_error_code(rpc_error).dump() + ": " +
                    rpc_error.value("message", std::string());
  if (rpc_error.contains("data")) out += " (data: " + rpc_error["data"].dump() + ")";
  return out;
}

std::string provider_status_error_text(int status, const std::optional<std::string>& retry_after) {
  std::string out = "Integration provider returned HTTP " + std::to_string(status) + ".";
  if (!retry_after) return out;
  std::string_view value = *retry_after;
  if (value.starts_with('+')) value.remove_prefix(1);
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // Only a whole number the header can state exactly counts; anything else (a date, a sign, a number
  // past 64 bits) adds no note.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return out;
  seconds = std::clamp<std::uint64_t>(seconds, 1, 3600);
  return out + " Retry-After: " + std::to_string(seconds) + " seconds.";
}

IntegrationRequestError request_timed_out_error() {
  return IntegrationRequestError{
      .kind = RequestErrorKind::failed,
      .text = "The integration request timed out. Its remote outcome may be unknown; check before retrying."};
}

json provider_error_tool_result(const json& rpc_error) {
  IntegrationRequestError as_error{.kind = RequestErrorKind::provider, .text = {}, .rpc_error = rpc_error};
  json error = {{"code", rpc_error_code(rpc_error)}, {"message", rpc_error.value("message", std::string())}};
  if (rpc_error.contains("data")) error["data"] = rpc_error["data"];
  return json{{"content", json::array({json{{"type", "text"}, {"text", as_error.error_text()}}})},
              {"structuredContent", json{{"error", std::move(error)}}},
              {"isError", true}};
}

}  // namespace tavrin::integrations::managed
