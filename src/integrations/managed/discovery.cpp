#include "integrations/managed/discovery.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/ascii.hpp"
#include "core/encoding.hpp"
#include "integrations/managed/provider_client.hpp"
#include "integrations/managed/wire_records.hpp"

namespace tavrin::integrations::managed {

namespace {

bool contains(const std::optional<std::vector<std::string>>& list, std::string_view item) {
  return list && std::find(list->begin(), list->end(), item) != list->end();
}

bool is_token_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

Status check_discovered_endpoints(const AuthorizationServerMetadata& metadata, DiscoveryWay way) {
  if (way == DiscoveryWay::derived_endpoints) {
    return fail("This provider did not publish OAuth discovery metadata. Check its availability and administrator "
                "settings, then try again.");
  }
  TAVRIN_RETURN_IF_ERROR(check_integration_endpoint(metadata.authorization_endpoint));
  TAVRIN_RETURN_IF_ERROR(check_integration_endpoint(metadata.token_endpoint));
  if (metadata.registration_endpoint) TAVRIN_RETURN_IF_ERROR(check_integration_endpoint(*metadata.registration_endpoint));
  return {};
}

Status check_client_metadata_document(const AuthorizationServerMetadata& metadata, const OAuthClientSetup& setup) {
  const auto* document = std::get_if<MetadataDocument>(&setup);
  if (!document) return {};
  auto url = boost::urls::parse_uri(document->document_url);
  std::string_view path = url ? std::string_view(url->encoded_path()) : std::string_view();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!url || url->scheme() != "https" || url->host().empty() || path.empty() || !url->user().empty() ||
      url->has_password() || url->has_fragment()) {
    return fail("Invalid client metadata document URL.");
  }
  if (!metadata.issuer || *metadata.issuer != document->issuer) {
    return fail("The provider's authorization issuer does not match its client identity.");
  }
  auto supported = metadata.other.find("client_id_metadata_document_supported");
  if (supported == metadata.other.end() || !supported->is_boolean() || !supported->get<bool>()) {
    return fail("This provider does not advertise client metadata document support.");
  }
  auto methods = metadata.other.find("token_endpoint_auth_methods_supported");
  const bool public_client =
      methods != metadata.other.end() && methods->is_array() &&
      std::any_of(methods->begin(), methods->end(), [](const nlohmann::json& m) { return m == "none"; });
  if (!public_client) return fail("This provider does not advertise public-client authentication.");
  if (!contains(metadata.code_challenge_methods_supported, "S256")) {
    return fail("This provider does not advertise S256 authorization protection.");
  }
  return {};
}

std::vector<std::string> add_offline_access_scope(const AuthorizationServerMetadata& metadata,
                                                  std::vector<std::string> requested) {
  if (!requested.empty() && contains(metadata.scopes_supported, "offline_access") &&
      std::find(requested.begin(), requested.end(), "offline_access") == requested.end()) {
    requested.push_back("offline_access");
  }
  return requested;
}

Result<std::string> rewrite_fixed_client_scope(std::string_view text, const std::vector<std::string>& scopes,
                                               const OAuthClientSetup& setup) {
  if (!std::holds_alternative<FixedClient>(setup)) return std::string(text);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail("Invalid authorization URL.");
  boost::urls::url url(*parsed);
  const boost::urls::encoding_opts form(true);
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& param : url.params(form)) {
    // An empty piece ("&&", a trailing "&", a bare "?") is no pair: form decoding skips it.
    if (param.key.empty() && !param.has_value) continue;
    if (param.key != "scope") kept.emplace_back(param.key, param.value);
  }
  kept.emplace_back("scope", join_scopes(scopes, ","));
  url.set_encoded_query(form_encode(kept));
  return std::string(url.buffer());
}

Result<std::string> path_specific_resource_challenge(std::string_view endpoint) {
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) return fail(authorization_failure_text(AuthorizationFailure::other));
  boost::urls::url url(*parsed);
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  url.set_encoded_path("/.well-known/oauth-protected-resource" + path);
  url.remove_query();
  url.remove_fragment();
  return "Bearer resource_metadata=\"" + std::string(url.buffer()) + "\"";
}

std::optional<std::string> challenge_resource_metadata(std::string_view text) {
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  };
  auto token = [&] {
    const std::size_t start = at;
    while (at < text.size() && is_token_char(text[at])) ++at;
    return text.substr(start, at - start);
  };
  bool bearer = false;  // whether the parameters at hand belong to a Bearer challenge
  while (at < text.size()) {
    skip_space();
    if (at >= text.size()) break;
    const std::string_view word = token();
    if (word.empty()) {  // a separator, or a token68 character: no word of ours
      ++at;
      continue;
    }
    skip_space();
    if (at >= text.size() || text[at] != '=') {
      bearer = ascii_iequals(word, "Bearer");  // a word alone starts the next challenge
      continue;
    }
    ++at;
    skip_space();
    std::string value;
    if (at < text.size() && text[at] == '"') {
      bool closed = false;
      for (++at; at < text.size();) {
        const char c = text[at++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && at < text.size()) {
          value += text[at++];
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      // A token, read up to the next separator, so that an unquoted URL is taken whole.
      const std::size_t start = at;
      while (at < text.size() && text[at] != ',' && text[at] != ' ' && text[at] != '\t') ++at;
      value = std::string(text.substr(start, at - start));
    }
    if (bearer && ascii_iequals(word, "resource_metadata") && !value.empty()) return value;
  }
  return std::nullopt;
}

std::string authorization_failure_text(AuthorizationFailure failure) {
  switch (failure) {
    case AuthorizationFailure::authorization_required:
    case AuthorizationFailure::token_refresh_rejected:
    case AuthorizationFailure::token_expired:
      return "Integration authorization is required. Reconnect this integration.";
    case AuthorizationFailure::token_exchange_failed:
      return "The provider could not exchange the authorization code. Connect again and complete sign-in in the new "
             "browser window.";
    case AuthorizationFailure::token_refresh_failed:
    case AuthorizationFailure::http_error:
      return "The provider's authorization service is temporarily unavailable. Check your connection and try again.";
    case AuthorizationFailure::credential_store_error:
      return "Could not save integration credentials.";
    case AuthorizationFailure::metadata_error:
    case AuthorizationFailure::no_authorization_support:
      return "Could not discover this provider's OAuth settings. Check the provider's availability and administrator "
             "settings, then try again.";
    case AuthorizationFailure::pkce_s256_not_supported:
      return "This provider does not support the S256 PKCE authorization required by Tavrin.";
    case AuthorizationFailure::invalid_scope:
    case AuthorizationFailure::insufficient_scope:
      return "The provider rejected the requested permissions. Check your account's access and reconnect; update "
             "Tavrin if the problem persists.";
    case AuthorizationFailure::client_registration_failed:
      return "OAuth client registration was rejected or unavailable. Check whether your administrator allows MCP "
             "clients and whether this provider requires Tavrin approval, then try again.";
    case AuthorizationFailure::issuer_mismatch:
    case AuthorizationFailure::issuer_missing:
      return "The provider's authorization identity could not be verified. Reconnect or contact the provider if the "
             "problem persists.";
    case AuthorizationFailure::invalid_resource_metadata:
    case AuthorizationFailure::other:
      break;
  }
  return "Integration authorization failed. Try connecting again.";
}

}  // namespace tavrin::integrations::managed
