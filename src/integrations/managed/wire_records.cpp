#include "integrations/managed/wire_records.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/text.hpp"

namespace tavrin::integrations::managed {

namespace {

using nlohmann::ordered_json;

std::vector<std::string> split_at_spaces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = text.find(' ', start);
    out.push_back(text.substr(start, space - start));
    if (space == std::string::npos) return out;
    start = space + 1;
  }
}

Error missing(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }
Error wrong_type(std::string_view name, std::string_view expected) {
  return Error("invalid type for `" + std::string(name) + "`: expected " + std::string(expected));
}

}  // namespace

std::string join_scopes(const std::vector<std::string>& scopes, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) out += separator;
    out += scopes[i];
  }
  return out;
}

Result<TokenResponse> token_response_from_json(const ordered_json& value) {
  if (!value.is_object()) return fail("invalid type: expected a token response object");
  TokenResponse out;
  bool has_token = false;
  bool has_type = false;
  for (const auto& [name, member] : value.items()) {
    if (name == "access_token") {
      if (!member.is_string()) return fail(wrong_type(name, "a string"));
      out.access_token = member.get<std::string>();
      has_token = true;
    } else if (name == "token_type") {
      if (!member.is_string()) return fail(wrong_type(name, "a string"));
      // Every letter, not only ASCII, so that a type sent in any case reads as the known one.
      out.token_type = unicode_lowercase(member.get<std::string>());
      has_type = true;
    } else if (name == "expires_in") {
      if (member.is_null()) continue;
      if (!member.is_number_unsigned() && !(member.is_number_integer() && member.get<std::int64_t>() >= 0)) {
        return fail(wrong_type(name, "an unsigned integer"));
      }
      out.expires_in = member.get<std::uint64_t>();
    } else if (name == "refresh_token") {
      if (member.is_null()) continue;
      if (!member.is_string()) return fail(wrong_type(name, "a string"));
      out.refresh_token = member.get<std::string>();
    } else if (name == "scope") {
      if (member.is_null()) continue;
      if (!member.is_string()) return fail(wrong_type(name, "a string"));
      out.scope = split_at_spaces(member.get<std::string>());
    } else {
      out.extra[name] = member;
    }
  }
  if (!has_token) return fail(missing("access_token"));
  if (!has_type) return fail(missing("token_type"));
  return out;
}

Result<TokenResponse> read_token_response(std::string_view body) {
  // The first value only, the rest unread; nested no deeper than any other outside document, since copying
  // or writing a value recurses once per level.
  auto value = parse_ordered_json_first_value(body);
  if (!value) return fail(std::string("invalid token response: ") + value.error().what());
  return token_response_from_json(*value);
}

ordered_json token_response_json(const TokenResponse& response) {
  ordered_json out;
  out["access_token"] = response.access_token;
  out["token_type"] = response.token_type;
  if (response.expires_in) out["expires_in"] = *response.expires_in;
  if (response.refresh_token) out["refresh_token"] = *response.refresh_token;
  if (response.scope) out["scope"] = join_scopes(*response.scope, " ");
  for (const auto& [name, member] : response.extra.items()) out[name] = member;
  return out;
}

std::string encode_registration_request(std::string_view redirect_uri, const std::vector<std::string>& scopes,
                                        const std::optional<std::string>& application_type) {
  ordered_json out;
  out["client_name"] = "Tavrin";
  out["redirect_uris"] = ordered_json::array({std::string(redirect_uri)});
  out["grant_types"] = ordered_json::array({"authorization_code", "refresh_token"});
  out["token_endpoint_auth_method"] = "none";
  out["response_types"] = ordered_json::array({"code"});
  if (!scopes.empty()) out["scope"] = join_scopes(scopes, " ");
  if (application_type) out["application_type"] = *application_type;
  return out.dump();
}

Result<RegistrationResponse> read_registration_response(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) {
    // A sound value with something after it is told as such.
    if (parse_ordered_json_first_value(body)) return fail("trailing characters");
    return std::unexpected(std::move(parsed).error());
  }
  const nlohmann::json& value = *parsed;
  if (!value.is_object()) return fail("invalid type: expected a registration response object");
  RegistrationResponse out;
  auto text = [&](const char* name, bool required) -> Result<std::optional<std::string>> {
    auto found = value.find(name);
    if (found == value.end() || (!required && found->is_null())) {
      if (required) return fail(missing(name));
      return std::optional<std::string>();
    }
    if (!found->is_string()) return fail(wrong_type(name, "a string"));
    return std::optional<std::string>(found->get<std::string>());
  };
  TAVRIN_ASSIGN_OR_RETURN(auto client_id, text("client_id", true));
  out.client_id = std::move(*client_id);
  TAVRIN_ASSIGN_OR_RETURN(out.client_secret, text("client_secret", false));
  TAVRIN_ASSIGN_OR_RETURN(out.client_name, text("client_name", false));
  auto uris = value.find("redirect_uris");
  if (uris == value.end()) return fail(missing("redirect_uris"));
  if (!uris->is_array()) return fail(wrong_type("redirect_uris", "an array of strings"));
  for (const auto& uri : *uris) {
    if (!uri.is_string()) return fail(wrong_type("redirect_uris", "an array of strings"));
    out.redirect_uris.push_back(uri.get<std::string>());
  }
  return out;
}

}  // namespace tavrin::integrations::managed

namespace tavrin::integrations::managed {

AdaptedAnswer adapt_authorization_answer(int status, std::string body) {
  if (status < 200 || status > 299) return {status, std::move(body)};
  auto parsed = parse_ordered_json(body);
  if (!parsed || !parsed->is_object()) return {status, std::move(body)};
  ordered_json& value = *parsed;
  if (auto ok = value.find("ok"); ok != value.end() && ok->is_boolean() && !ok->get<bool>()) {
    static constexpr std::string_view kTransient[] = {"fatal_error",       "ratelimited",       "internal_error",
                                                      "request_timeout",   "team_added_to_org", "org_login_required",
                                                      "service_unavailable"};
    const auto error = value.find("error");
    const std::string code = error != value.end() && error->is_string() ? error->get<std::string>() : "";
    const bool kept = std::find(std::begin(kTransient), std::end(kTransient), code) != std::end(kTransient);
    return {400, ordered_json{{"error", kept ? code : "invalid_grant"}, {"error_description", code}}.dump()};
  }
  auto method = value.find("token_endpoint_auth_method");
  auto id = value.find("client_id");
  auto uris = value.find("redirect_uris");
  if (method != value.end() && *method == "none" && id != value.end() && id->is_string() && uris != value.end() &&
      uris->is_array()) {
    value.erase("client_secret");
    return {status, value.dump()};
  }
  return {status, std::move(body)};
}

}  // namespace tavrin::integrations::managed
