// One exchange with a Google REST API for one Discovery method: a plain request with the bearer token and
// an optional JSON body, or a media upload (a multipart/form-data form of the metadata and the file, or the
// bare file), and the answer turned into one JSON value or one error text.
//
//   auto page = co_await send_google_request(config, {.access_token = token, .method = method, .url = url});
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "integrations/google/discovery.hpp"

namespace tavrin::integrations::google {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The URL unchanged for no pairs; otherwise the form-encoded pairs after "?" (or "&" when the URL has one).
std::string append_query_pairs(std::string url, const QueryPairs& pairs);

// Google's API domain: every request URL is https on it or a subdomain, port 443.
inline constexpr std::string_view kGoogleApiDomain = "googleapis.com";

// "Remote service URLs must use https without credentials or fragments", "HTTPS endpoint must not contain a query",
// "Invalid Google API URL", "Google API URL must use googleapis.com on port 443".
[[nodiscard]] Status check_google_api_url(std::string_view url);

// "key", "callback", "uploadType", "oauth_token", "access_token", "upload_protocol": names no call may set
// and no method description shows.
bool reserved_google_parameter(std::string_view name);

// A parameter value as the URL carries it: null as the empty text, numbers as JSON writes them; arrays
// and objects fail with "Only string, number, boolean, and null parameters are supported".
[[nodiscard]] Result<std::string> param_value_text(const nlohmann::json& value);
// `{name}` filled form-encoded, `{+name}` as it is, except that a filled piece making a whole segment "."
// or ".." has its dots percent-encoded: "Invalid path template: <template>", "Required path parameter
// '<name>' is missing".
[[nodiscard]] Result<std::string> expand_path_template(std::string_view path, const nlohmann::json& params);

struct BuiltGoogleRequest {
  std::string url;  // path parameters expanded, no query string
  QueryPairs query;
};

// The request URL and query pairs of a method call from its `params` (a JSON object, visited in byte
// order of names): required and unknown parameters refused first (six reserved names count as unknown),
// `flatPath` when params fill it, else `path`; array values give one pair per element; with
// `media_upload` the method's simple upload path under the root URL and uploadType=multipart (with a
// body) or media.
[[nodiscard]] Result<BuiltGoogleRequest> build_google_request_url(const RestDescription& document,
                                                                  const RestMethod& method,
                                                                  const nlohmann::json& params, bool media_upload,
                                                                  bool has_body);

struct GoogleRequest {
  std::string access_token{};
  const RestMethod* method = nullptr;
  std::string url{};  // no query string
  QueryPairs query{};
  std::optional<nlohmann::json> body{};
  std::optional<std::string> upload_path{};
  std::optional<std::string> upload_content_type{};
  std::optional<std::string> output_path{};
};

// The JSON answer, null for 204, {"bytes","writtenTo"} for a non-JSON answer stored in the output file,
// or the answer's text; "Google API error <status>: <message>" and the other one-line failures.
// `client_config` is the base of the request's HTTPS client (extra certificates, fixed addresses).
[[nodiscard]] Task<Result<nlohmann::json>> send_google_request(const HttpClientConfig& client_config,
                                                               GoogleRequest request);

// The classification of one answer (status, whole body), for an answer already read.
[[nodiscard]] Result<nlohmann::json> classify_google_response(int status, const std::string& body,
                                                              const std::optional<std::string>& output_path);

}  // namespace tavrin::integrations::google
