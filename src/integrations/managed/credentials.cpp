#include "integrations/managed/credentials.hpp"

#include "core/json.hpp"
#include "core/json_optional.hpp"

namespace tavrin::integrations::managed {

namespace {

using nlohmann::ordered_json;

ordered_json oauth_credentials_json(const OAuthCredentials& grant) {
  ordered_json out;
  out["client_id"] = grant.client_id;
  out["token_response"] = grant.token_response ? token_response_json(*grant.token_response) : ordered_json();
  out["granted_scopes"] = grant.granted_scopes;
  out["token_received_at"] = value_or_null(grant.token_received_at);
  out["issuer"] = value_or_null(grant.issuer);
  return out;
}

Error wrong(std::string_view name) { return Error("invalid type for `" + std::string(name) + "`"); }

Result<OAuthCredentials> oauth_credentials_from_json(const ordered_json& value) {
  if (!value.is_object()) return fail(wrong("credentials"));
  OAuthCredentials grant;
  auto id = value.find("client_id");
  if (id == value.end()) return fail("missing field `client_id`");
  if (!id->is_string()) return fail(wrong("client_id"));
  grant.client_id = id->get<std::string>();
  if (auto found = value.find("token_response"); found != value.end() && !found->is_null()) {
    TAVRIN_ASSIGN_OR_RETURN(grant.token_response, token_response_from_json(*found));
  }
  if (auto found = value.find("granted_scopes"); found != value.end()) {
    if (!found->is_array()) return fail(wrong("granted_scopes"));
    for (const auto& scope : *found) {
      if (!scope.is_string()) return fail(wrong("granted_scopes"));
      grant.granted_scopes.push_back(scope.get<std::string>());
    }
  }
  if (auto found = value.find("token_received_at"); found != value.end() && !found->is_null()) {
    if (!found->is_number_unsigned()) return fail(wrong("token_received_at"));
    grant.token_received_at = found->get<std::uint64_t>();
  }
  if (auto found = value.find("issuer"); found != value.end() && !found->is_null()) {
    if (!found->is_string()) return fail(wrong("issuer"));
    grant.issuer = found->get<std::string>();
  }
  return grant;
}

}  // namespace

ordered_json credential_json(const Credential& credential) {
  ordered_json out;
  if (const auto* key = std::get_if<ApiKeyCredential>(&credential)) {
    out["type"] = "api_key";
    out["key"] = key->key;
    return out;
  }
  const auto& oauth = std::get<OAuthCredential>(credential);
  out["type"] = "oauth";
  out["credentials"] = oauth_credentials_json(oauth.credentials);
  out["client_secret"] = value_or_null(oauth.client_secret);
  return out;
}

Result<Credential> credential_from_json(const ordered_json& value) {
  if (!value.is_object()) return fail(wrong("credential"));
  auto type = value.find("type");
  if (type == value.end()) return fail("missing field `type`");
  if (!type->is_string()) return fail(wrong("type"));
  if (*type == "api_key") {
    auto key = value.find("key");
    if (key == value.end()) return fail("missing field `key`");
    if (!key->is_string()) return fail(wrong("key"));
    return ApiKeyCredential{key->get<std::string>()};
  }
  if (*type != "oauth") return fail("unknown variant `" + type->get<std::string>() + "`, expected `api_key` or `oauth`");
  auto grant = value.find("credentials");
  if (grant == value.end()) return fail("missing field `credentials`");
  OAuthCredential oauth;
  TAVRIN_ASSIGN_OR_RETURN(oauth.credentials, oauth_credentials_from_json(*grant));
  if (auto secret = value.find("client_secret"); secret != value.end() && !secret->is_null()) {
    if (!secret->is_string()) return fail(wrong("client_secret"));
    oauth.client_secret = secret->get<std::string>();
  }
  return oauth;
}

Result<std::string> encode_stored_connection(const StoredConnection& stored) {
  ordered_json out;
  out["provider_id"] = stored.provider_id;
  out["auth_method"] = database::app::to_text(stored.auth_method);
  out["access_mode"] = database::app::to_text(stored.access_mode);
  out["region"] = value_or_null(stored.region);
  out["credential"] = credential_json(stored.credential);
  try {
    return out.dump();
  } catch (const std::exception& e) {
    return fail(std::string("Cannot encode integration credentials: ") + e.what());
  }
}

Result<StoredConnection> decode_stored_connection(std::string_view text) {
  // Strict: a field given twice, at any depth, is refused.
  TAVRIN_ASSIGN_OR_RETURN(ordered_json value, parse_ordered_json_strict(text));
  static constexpr const char* kFields[] = {"provider_id", "auth_method", "access_mode", "region", "credential"};
  ordered_json fields = ordered_json::object();
  if (value.is_array()) {
    // Only a named region may be left out: in the sequence form every value stands in its place.
    if (value.size() != 5) return fail("invalid length: expected a StoredConnection of 5 fields");
    std::size_t at = 0;
    for (const char* name : kFields) fields[name] = value[at++];
  } else if (value.is_object()) {
    fields = std::move(value);
  } else {
    return fail("invalid type: expected a StoredConnection");
  }
  StoredConnection stored;
  auto text_field = [&](const char* name) -> Result<std::string> {
    auto found = fields.find(name);
    if (found == fields.end()) return fail(std::string("missing field `") + name + "`");
    if (!found->is_string()) return fail(wrong(name));
    return found->get<std::string>();
  };
  TAVRIN_ASSIGN_OR_RETURN(stored.provider_id, text_field("provider_id"));
  TAVRIN_ASSIGN_OR_RETURN(std::string method, text_field("auth_method"));
  auto parsed_method = database::app::parse_auth_method(method);
  if (!parsed_method) return fail("unknown variant `" + method + "`");
  stored.auth_method = *parsed_method;
  TAVRIN_ASSIGN_OR_RETURN(std::string mode, text_field("access_mode"));
  auto parsed_mode = database::app::parse_access_mode(mode);
  if (!parsed_mode) return fail("unknown variant `" + mode + "`");
  stored.access_mode = *parsed_mode;
  if (auto region = fields.find("region"); region != fields.end() && !region->is_null()) {
    if (!region->is_string()) return fail(wrong("region"));
    stored.region = region->get<std::string>();
  }
  auto credential = fields.find("credential");
  if (credential == fields.end()) return fail("missing field `credential`");
  TAVRIN_ASSIGN_OR_RETURN(stored.credential, credential_from_json(*credential));
  return stored;
}

}  // namespace tavrin::integrations::managed
