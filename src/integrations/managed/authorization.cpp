#include "integrations/managed/authorization.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "integrations/managed/wire_records.hpp"

namespace tavrin::integrations::managed {

namespace {

using nlohmann::json;
using Form = std::vector<std::pair<std::string, std::string>>;

Error failure(AuthorizationFailure kind) { return Error(authorization_failure_text(kind)); }

std::string trim_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

struct Origin {
  std::string origin;  // scheme://host[:port]
  std::string path;    // without leading and trailing "/"
};
std::optional<Origin> split_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  return Origin{std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority()),
                trim_slashes(parsed->encoded_path())};
}

// A bounded body of one answer; the transport failure when there is no answer at all.
Task<Result<HttpClientResponse>> send_bounded(const HttpClient& http, HttpClientRequest request) {
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream stream, co_await http.open(std::move(request)));
  HttpClientResponse response{.status = stream.status(), .headers = stream.headers(), .body = {}};
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    if (response.body.size() + (*chunk)->size() > kMaxOAuthResponseBytes) co_return fail("OAuth response is too large");
    response.body += **chunk;
  }
  co_return response;
}

// The JSON object at `url`, or nothing when it cannot be had there (any status but 2xx, not an object).
Task<Result<std::optional<json>>> fetch_metadata(const HttpClient& http, std::string url) {
  HttpClientRequest request("GET", std::move(url));
  request.set_header("Accept", "application/json");
  request.set_header("MCP-Protocol-Version", "2024-11-05");
  auto answered = co_await send_bounded(http, std::move(request));
  if (!answered) co_return std::unexpected(std::move(answered).error());
  // Read as every other authorization answer: an `ok: false` document is the server's refusal.
  AdaptedAnswer adapted = adapt_authorization_answer(answered->status, std::move(answered->body));
  if (adapted.status < 200 || adapted.status > 299) co_return std::nullopt;
  auto value = parse_json(adapted.body);
  if (!value || !value->is_object()) co_return std::nullopt;
  co_return std::move(*value);
}

std::optional<std::vector<std::string>> string_list(const json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& item : *found) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<AuthorizationServerMetadata> read_server_metadata(const json& object) {
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto authorization = text("authorization_endpoint");
  auto token = text("token_endpoint");
  if (!authorization || !token) return std::nullopt;
  AuthorizationServerMetadata metadata{.authorization_endpoint = *authorization,
                                       .token_endpoint = *token,
                                       .registration_endpoint = text("registration_endpoint"),
                                       .issuer = text("issuer"),
                                       .scopes_supported = string_list(object, "scopes_supported"),
                                       .code_challenge_methods_supported =
                                           string_list(object, "code_challenge_methods_supported"),
                                       .other = json::object()};
  for (const auto& [name, value] : object.items()) metadata.other[name] = value;
  return metadata;
}

// An issuer names the server it was asked of: the same text, where a bare origin and that origin with
// the path "/" are one name.
bool is_issuer_of(std::string_view issuer, std::string_view server) {
  auto bare = [](std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (parsed && parsed->encoded_path() == "/" && !parsed->has_query() && !parsed->has_fragment()) {
      text.remove_suffix(1);
    }
    return text;
  };
  return bare(issuer) == bare(server);
}

// A protected-resource document speaks for the endpoint when its `resource` is the endpoint's origin
// (scheme, host and port) with the endpoint's path or a leading whole-segment part of it.
bool names_endpoint(std::string_view resource, std::string_view endpoint) {
  auto named = boost::urls::parse_uri(resource);
  auto asked = boost::urls::parse_uri(endpoint);
  if (!named || !asked || named->has_fragment() || !named->has_authority()) return false;
  auto port = [](const boost::urls::url_view& url) {
    if (url.has_port()) return std::string(url.port());
    if (ascii_iequals(url.scheme(), "https")) return std::string("443");
    return std::string(ascii_iequals(url.scheme(), "http") ? "80" : "");
  };
  if (!ascii_iequals(named->scheme(), asked->scheme()) ||
      !ascii_iequals(named->encoded_host(), asked->encoded_host()) || port(*named) != port(*asked) ||
      !named->encoded_userinfo().empty()) {
    return false;
  }
  const std::string covering = trim_slashes(named->encoded_path());
  const std::string path = trim_slashes(asked->encoded_path());
  return covering.empty() || path == covering || (path.starts_with(covering) && path[covering.size()] == '/');
}

// The authorization server's metadata at its well-known locations, the first readable one; failures are
// the user's sentence. A document that names another issuer than the one asked for must not be used
// (RFC 8414).
Task<Result<std::optional<AuthorizationServerMetadata>>> fetch_server_metadata(const HttpClient& http,
                                                                               std::string_view server) {
  auto split = split_url(server);
  if (!split) co_return std::nullopt;
  std::vector<std::string> locations;
  const std::string& p = split->path;
  if (p.empty()) {
    locations = {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"};
  } else {
    locations = {"/.well-known/oauth-authorization-server/" + p, "/.well-known/openid-configuration/" + p,
                 "/" + p + "/.well-known/openid-configuration", "/.well-known/oauth-authorization-server"};
  }
  for (const std::string& location : locations) {
    auto fetched = co_await fetch_metadata(http, split->origin + location);
    if (!fetched) co_return std::unexpected(failure(AuthorizationFailure::http_error));
    if (!*fetched) continue;
    auto metadata = read_server_metadata(**fetched);
    if (!metadata) continue;
    if (metadata->issuer && !is_issuer_of(*metadata->issuer, server)) {
      co_return std::unexpected(failure(AuthorizationFailure::issuer_mismatch));
    }
    co_return metadata;
  }
  co_return std::nullopt;
}

// The endpoint's own answer to a request without a token: a 401 whose Bearer challenge names where its
// protected-resource metadata is. The body is not read.
Task<Result<std::optional<std::string>>> challenged_resource_metadata(const HttpClient& http,
                                                                      const std::string& endpoint) {
  HttpClientRequest request("GET", endpoint);
  request.set_header("Accept", "application/json, text/event-stream");
  request.set_header("MCP-Protocol-Version", "2024-11-05");
  auto opened = co_await http.open(std::move(request));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  if (opened->status() != 401) co_return std::nullopt;
  for (const auto& field : opened->headers().fields()) {
    if (!ascii_iequals(field.name, "WWW-Authenticate")) continue;
    auto named = challenge_resource_metadata(field.value);
    if (named && split_url(*named)) co_return named;
  }
  co_return std::nullopt;
}

// One discovery pass; `resource_metadata` is the challenge's document URL when there is one, else the
// endpoint is asked for its challenge first.
Task<Result<DiscoveredAuthorization>> discovery_pass(const HttpClient& http, const std::string& endpoint,
                                                     std::optional<std::string> resource_metadata) {
  auto split = split_url(endpoint);
  if (!split) co_return std::unexpected(failure(AuthorizationFailure::other));
  if (!resource_metadata) {
    auto challenged = co_await challenged_resource_metadata(http, endpoint);
    if (!challenged) co_return std::unexpected(failure(AuthorizationFailure::http_error));
    resource_metadata = std::move(*challenged);
  }
  std::vector<std::string> locations;
  if (resource_metadata) locations.push_back(*resource_metadata);
  const std::string& p = split->path;
  if (!p.empty()) {
    locations.push_back(split->origin + "/.well-known/oauth-protected-resource/" + p);
    locations.push_back(split->origin + "/" + p + "/.well-known/oauth-protected-resource");
  }
  locations.push_back(split->origin + "/.well-known/oauth-protected-resource");
  for (const std::string& location : locations) {
    auto fetched = co_await fetch_metadata(http, location);
    if (!fetched) co_return std::unexpected(failure(AuthorizationFailure::http_error));
    if (!*fetched) continue;
    const json& resource = **fetched;
    auto servers = string_list(resource, "authorization_servers");
    if (!servers || servers->empty()) continue;
    // The document must name the resource it speaks for (RFC 9728): without that name nothing ties its
    // servers to this endpoint, and a document about another resource must not be used either.
    auto named = resource.find("resource");
    if (named == resource.end() || !named->is_string()) {
      co_return std::unexpected(failure(AuthorizationFailure::invalid_resource_metadata));
    }
    if (!names_endpoint(named->get<std::string>(), endpoint)) {
      co_return std::unexpected(failure(AuthorizationFailure::issuer_mismatch));
    }
    std::string indicator = named->get<std::string>();
    auto server = co_await fetch_server_metadata(http, servers->front());
    if (!server) co_return std::unexpected(std::move(server).error());
    if (!*server) co_return std::unexpected(failure(AuthorizationFailure::metadata_error));
    co_return DiscoveredAuthorization{std::move(**server), DiscoveryWay::protected_resource, std::move(indicator)};
  }
  auto at_origin = co_await fetch_server_metadata(http, split->origin);
  if (!at_origin) co_return std::unexpected(std::move(at_origin).error());
  if (*at_origin) co_return DiscoveredAuthorization{std::move(**at_origin), DiscoveryWay::endpoint_origin, endpoint};
  AuthorizationServerMetadata derived;
  derived.authorization_endpoint = split->origin + "/authorize";
  derived.token_endpoint = split->origin + "/token";
  derived.registration_endpoint = split->origin + "/register";
  co_return DiscoveredAuthorization{std::move(derived), DiscoveryWay::derived_endpoints, endpoint};
}

// A name without "=" is present with an empty value, as the callback's checks count it.
std::optional<std::string> query_value(const boost::urls::url_view& url, std::string_view name) {
  const boost::urls::encoding_opts form(true);
  for (const auto& param : url.params(form)) {
    if (param.key == name) return std::string(param.value);
  }
  return std::nullopt;
}

Result<std::string> random_base64url(std::size_t size) {
  TAVRIN_ASSIGN_OR_RETURN(Bytes bytes, random_bytes(size));
  return base64url_encode(bytes);
}

bool is_true(const json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

Task<Result<DiscoveredAuthorization>> discover_authorization_metadata(const HttpClient& http, std::string endpoint) {
  TAVRIN_CO_ASSIGN_OR_RETURN(DiscoveredAuthorization first, co_await discovery_pass(http, endpoint, std::nullopt));
  if (first.way == DiscoveryWay::protected_resource) co_return first;
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string challenge, path_specific_resource_challenge(endpoint));
  co_return co_await discovery_pass(http, endpoint, challenge_resource_metadata(challenge));
}

Task<Result<RegistrationResponse>> register_oauth_client(const HttpClient& http,
                                                         const AuthorizationServerMetadata& metadata,
                                                         std::string redirect_uri, std::vector<std::string> scopes) {
  if (!metadata.registration_endpoint) co_return std::unexpected(failure(AuthorizationFailure::client_registration_failed));
  HttpClientRequest request("POST", *metadata.registration_endpoint);
  request.set_header("Content-Type", "application/json");
  request.set_header("Accept", "application/json");
  request.body = encode_registration_request(redirect_uri, scopes, std::string("native"));
  auto answered = co_await send_bounded(http, std::move(request));
  if (!answered || answered->status < 200 || answered->status > 299) {
    co_return std::unexpected(failure(AuthorizationFailure::client_registration_failed));
  }
  AdaptedAnswer adapted = adapt_authorization_answer(answered->status, std::move(answered->body));
  auto registered = read_registration_response(adapted.body);
  if (!registered) co_return std::unexpected(failure(AuthorizationFailure::client_registration_failed));
  if (registered->client_secret && registered->client_secret->empty()) registered->client_secret.reset();
  co_return std::move(*registered);
}

Task<Result<OAuthFlowResult>> run_integration_oauth(OAuthClientSetup setup, std::string endpoint,
                                                    std::vector<std::string> requested_scopes,
                                                    std::shared_ptr<ConnectionAttempt> attempt,
                                                    OAuthFlowOptions options) {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::unique_ptr<OAuthCallbackListener> listener,
                             co_await OAuthCallbackListener::open(setup, options.callback));
  const std::string redirect_uri = listener->redirect_uri();
  auto http = build_integration_http_client(options.trust, options.timings, options.timings.authorization_request);
  if (!http) co_return fail("Could not initialize the authorization HTTP client.");
  if (!split_url(endpoint)) co_return std::unexpected(failure(AuthorizationFailure::http_error));

  TAVRIN_CO_ASSIGN_OR_RETURN(DiscoveredAuthorization discovered, co_await discover_authorization_metadata(*http, endpoint));
  const AuthorizationServerMetadata& metadata = discovered.metadata;
  TAVRIN_CO_RETURN_IF_ERROR(check_discovered_endpoints(metadata, discovered.way));
  TAVRIN_CO_RETURN_IF_ERROR(check_client_metadata_document(metadata, setup));
  const std::vector<std::string> scopes = add_offline_access_scope(metadata, std::move(requested_scopes));

  std::string client_id;
  std::optional<std::string> client_secret;
  if (const auto* fixed = std::get_if<FixedClient>(&setup)) {
    client_id = fixed->client_id;
  } else if (const auto* document = std::get_if<MetadataDocument>(&setup)) {
    client_id = document->document_url;
  } else {
    TAVRIN_CO_ASSIGN_OR_RETURN(RegistrationResponse registered,
                               co_await register_oauth_client(*http, metadata, redirect_uri, scopes));
    client_id = std::move(registered.client_id);
    client_secret = std::move(registered.client_secret);
  }
  if (metadata.code_challenge_methods_supported &&
      std::find(metadata.code_challenge_methods_supported->begin(), metadata.code_challenge_methods_supported->end(),
                "S256") == metadata.code_challenge_methods_supported->end()) {
    co_return std::unexpected(failure(AuthorizationFailure::pkce_s256_not_supported));
  }

  auto verifier = new_code_verifier();
  auto state = random_base64url(16);
  if (!verifier || !state) co_return std::unexpected(failure(AuthorizationFailure::other));
  auto parsed = boost::urls::parse_uri(metadata.authorization_endpoint);
  if (!parsed) co_return std::unexpected(failure(AuthorizationFailure::other));
  boost::urls::url url(*parsed);
  Form pairs{{"response_type", "code"},
             {"client_id", client_id},
             {"state", *state},
             {"code_challenge", pkce_challenge(*verifier)},
             {"code_challenge_method", "S256"},
             {"redirect_uri", redirect_uri}};
  if (!scopes.empty()) pairs.emplace_back("scope", join_scopes(scopes, " "));
  pairs.emplace_back("resource", discovered.resource);
  const std::string existing(url.encoded_query());
  url.set_encoded_query(existing.empty() ? form_encode(pairs) : existing + "&" + form_encode(pairs));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string final_url, rewrite_fixed_client_scope(url.buffer(), scopes, setup));
  auto reread = boost::urls::parse_uri(final_url);
  std::optional<std::string> expected_state = reread ? query_value(*reread, "state") : std::nullopt;
  if (!expected_state) co_return fail("Could not create an authorization state.");
  publish_authorization_url(*attempt, final_url);

  TAVRIN_CO_ASSIGN_OR_RETURN(CallbackConnection callback, co_await listener->wait_for_callback(*expected_state));
  auto answered = boost::urls::parse_uri(callback.url());
  if (!answered) co_return fail("Authorization callback failed.");
  if (query_value(*answered, "error")) {
    co_await callback.reply(false, kDeniedCallbackPage);
    co_return fail("Authorization was cancelled or denied.");
  }
  const std::optional<std::string> code = query_value(*answered, "code");
  const std::optional<std::string> iss = query_value(*answered, "iss");
  const bool iss_supported = is_true(metadata.other, "authorization_response_iss_parameter_supported");
  std::optional<AuthorizationFailure> refused;
  if (metadata.issuer) {
    if (iss ? *iss != *metadata.issuer : iss_supported) refused = AuthorizationFailure::issuer_mismatch;
  } else if (iss || iss_supported) {
    refused = AuthorizationFailure::issuer_missing;
  }
  TokenEndpoint token_endpoint{.url = metadata.token_endpoint,
                               .auth_methods_supported = metadata.other.value("token_endpoint_auth_methods_supported",
                                                                              json(nullptr)),
                               .resource = discovered.resource,
                               .issuer = metadata.issuer};
  Result<TokenResponse> exchanged = fail("refused");
  if (!refused) {
    exchanged = co_await exchange_authorization_code(*http, token_endpoint, client_id, client_secret, *code, redirect_uri,
                                                     *verifier);
    if (!exchanged) refused = AuthorizationFailure::token_exchange_failed;
  }
  if (refused) {
    co_await callback.reply(false, kFailedCallbackPage);
    co_return std::unexpected(failure(*refused));
  }
  OAuthCredentials grant{.client_id = client_id,
                         .token_response = std::nullopt,
                         .granted_scopes = exchanged->scope ? *exchanged->scope : scopes,
                         .token_received_at = unix_seconds(options.clock->system_now()),
                         .issuer = metadata.issuer};
  grant.token_response = std::move(*exchanged);
  co_await callback.reply(true, kReceivedCallbackPage);
  co_return OAuthFlowResult{OAuthCredential{std::move(grant), std::move(client_secret)}, std::move(token_endpoint),
                            std::move(*http)};
}

}  // namespace tavrin::integrations::managed
