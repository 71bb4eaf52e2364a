#include "models/routing/codex_credential.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavrin::models::routing {
namespace {

using nlohmann::json;

Result<std::string> text_member(const json& value, const char* name) {
  if (!value.is_string()) return fail(std::string("invalid type for `") + name + "`: expected a string");
  return value.get<std::string>();
}

Result<std::uint64_t> u64_member(const json& value, const char* name) {
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
    return fail(std::string("invalid type for `") + name + "`: expected an unsigned integer");
  }
  return value.get<std::uint64_t>();
}

Result<CodexAuth> from_members(const json* access, const json* refresh, const json* expires, const json* account) {
  CodexAuth auth;
  if (!access) return fail("missing field `access_token`");
  TAVRIN_ASSIGN_OR_RETURN(auth.access_token, text_member(*access, "access_token"));
  if (refresh) {
    TAVRIN_ASSIGN_OR_RETURN(auth.refresh_token, text_member(*refresh, "refresh_token"));
  }
  if (expires) {
    TAVRIN_ASSIGN_OR_RETURN(auth.expires_at, u64_member(*expires, "expires_at"));
  }
  if (account) {
    TAVRIN_ASSIGN_OR_RETURN(auth.account_id, text_member(*account, "account_id"));
  }
  return auth;
}

}  // namespace

std::string write_codex_auth_json(const CodexAuth& auth) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["access_token"] = auth.access_token;
  out["refresh_token"] = auth.refresh_token;
  out["expires_at"] = auth.expires_at;
  out["account_id"] = auth.account_id;
  return out.dump();
}

Result<CodexAuth> parse_codex_auth(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) {
    // The parser quotes what it last read, which here is token text: keep the position and the kind.
    std::string message = parsed.error().what();
    if (auto quoted = message.find("; last read"); quoted != std::string::npos) message.resize(quoted);
    return fail(std::move(message));
  }
  json value = std::move(*parsed);
  if (value.is_array()) {
    if (value.empty() || value.size() > 4) return fail("invalid length " + std::to_string(value.size()));
    auto at = [&](std::size_t i) { return i < value.size() ? &value[i] : nullptr; };
    return from_members(at(0), at(1), at(2), at(3));
  }
  if (!value.is_object()) return fail("invalid type: expected a credential object");
  auto member = [&](const char* name) -> const json* {
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  return from_members(member("access_token"), member("refresh_token"), member("expires_at"), member("account_id"));
}

Result<HttpClient> codex_http_client() {
  HttpClientConfig config;
  config.total_timeout = std::chrono::seconds(30);
  config.user_agent = "Tavrin";
  return HttpClient::create(std::move(config));
}

}  // namespace tavrin::models::routing
