#include "models/routing/codex_credential.hpp"

#include <chrono>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/secret_wipe.hpp"

namespace tavrin::models::routing {
namespace {

using TokenJson = nlohmann::ordered_json;

// The parsed tree holds the tokens: its texts are zeroed when it is dropped.
struct WipedTree {
  TokenJson value;
  ~WipedTree() { wipe_json_texts(value); }
};

// The identity provider's claim object that carries the ChatGPT account id.
constexpr std::string_view kAuthClaim = "https://api.openai.com/auth";

// The parser quotes what it last read, which in these records is token text: keep the position and
// the kind of fault only.
Result<TokenJson> read_token_json(std::string_view text) {
  auto parsed = parse_ordered_json_strict(text);
  if (!parsed) {
    std::string message = parsed.error().what();
    if (auto quoted = message.find("; last read"); quoted != std::string::npos) message.resize(quoted);
    return fail(std::move(message));
  }
  return std::move(*parsed);
}

Result<std::string> text_member(const TokenJson* value, const char* name, bool required) {
  if (!value) {
    if (required) return fail(std::string("missing field `") + name + "`");
    return std::string();
  }
  if (!value->is_string()) return fail(std::string("invalid type for `") + name + "`: expected a string");
  return value->get<std::string>();
}

// Negative numbers, fractions, exponents and numbers beyond 64 bits all fail: the parser keeps only
// plain digits that fit as unsigned integers.
Result<std::uint64_t> u64_member(const TokenJson* value, const char* name) {
  if (!value) return std::uint64_t{0};
  if (!value->is_number_unsigned()) {
    return fail(std::string("invalid type for `") + name + "`: expected an unsigned integer");
  }
  return value->get<std::uint64_t>();
}

Result<CodexAuth> auth_from_members(const TokenJson* access, const TokenJson* refresh, const TokenJson* expires, const TokenJson* account) {
  CodexAuth auth;
  TAVRIN_ASSIGN_OR_RETURN(auth.access_token, text_member(access, "access_token", true));
  TAVRIN_ASSIGN_OR_RETURN(auth.refresh_token, text_member(refresh, "refresh_token", false));
  TAVRIN_ASSIGN_OR_RETURN(auth.expires_at, u64_member(expires, "expires_at"));
  TAVRIN_ASSIGN_OR_RETURN(auth.account_id, text_member(account, "account_id", false));
  return auth;
}

}  // namespace

CodexAuth::~CodexAuth() {
  wipe_string(access_token);
  wipe_string(refresh_token);
}

TokenResp::~TokenResp() {
  wipe_string(access_token);
  wipe_string(refresh_token);
  wipe_string(id_token);
}

std::string write_codex_auth_json(const CodexAuth& auth) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["access_token"] = auth.access_token;
  out["refresh_token"] = auth.refresh_token;
  out["expires_at"] = auth.expires_at;
  out["account_id"] = auth.account_id;
  return out.dump();
}

Result<CodexAuth> parse_codex_auth(std::string_view text) {
  WipedTree tree;
  TAVRIN_ASSIGN_OR_RETURN(tree.value, read_token_json(text));
  const TokenJson& value = tree.value;
  if (value.is_array()) {
    if (value.empty() || value.size() > 4) return fail("invalid length " + std::to_string(value.size()) + ", expected struct CodexAuth");
    auto at = [&](std::size_t i) { return i < value.size() ? &value[i] : nullptr; };
    return auth_from_members(at(0), at(1), at(2), at(3));
  }
  if (!value.is_object()) return fail("invalid type: expected struct CodexAuth");
  return auth_from_members(json_member(value, "access_token"), json_member(value, "refresh_token"),
                           json_member(value, "expires_at"), json_member(value, "account_id"));
}

Result<TokenResp> parse_token_response(std::string_view text) {
  WipedTree tree;
  TAVRIN_ASSIGN_OR_RETURN(tree.value, read_token_json(text));
  const TokenJson& value = tree.value;
  if (!value.is_object()) return fail("invalid type: expected struct TokenResp");
  TokenResp response;
  TAVRIN_ASSIGN_OR_RETURN(response.access_token, text_member(json_member(value, "access_token"), "access_token", true));
  TAVRIN_ASSIGN_OR_RETURN(response.refresh_token,
                          text_member(json_member(value, "refresh_token"), "refresh_token", false));
  TAVRIN_ASSIGN_OR_RETURN(response.id_token, text_member(json_member(value, "id_token"), "id_token", false));
  TAVRIN_ASSIGN_OR_RETURN(response.expires_in, u64_member(json_member(value, "expires_in"), "expires_in"));
  return response;
}

std::optional<std::string> account_id_from_id_token(std::string_view id_token) {
  auto first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = id_token.substr(first + 1);
  auto payload_text = rest.substr(0, rest.find('.'));
  if (payload_text.find('=') != std::string_view::npos) return std::nullopt;
  auto payload = base64url_decode(payload_text);
  if (!payload) return std::nullopt;
  // A claim set that repeats a name is read with its last value, as token readers may: refusing it would
  // only store an empty account id, which every later backend call then sends.
  auto claims = parse_json(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims || !claims->is_object()) return std::nullopt;
  if (auto claim = claims->find(kAuthClaim); claim != claims->end() && claim->is_object()) {
    if (auto id = claim->find("chatgpt_account_id"); id != claim->end()) {
      if (id->is_string()) return id->get<std::string>();
      return std::nullopt;
    }
  }
  if (auto id = claims->find("chatgpt_account_id"); id != claims->end() && id->is_string()) {
    return id->get<std::string>();
  }
  return std::nullopt;
}

CodexAuth codex_auth_from_refresh(const TokenResp& response, const std::string& previous_refresh_token,
                                  std::uint64_t now) {
  CodexAuth auth;
  auth.access_token = response.access_token;
  auth.refresh_token = response.refresh_token.empty() ? previous_refresh_token : response.refresh_token;
  auth.account_id = account_id_from_id_token(response.id_token).value_or("");
  const std::uint64_t lifetime = response.expires_in == 0 ? kCodexDefaultLifetimeSeconds : response.expires_in;
  // A lifetime that would pass the end of time keeps the token valid as long as it can be.
  constexpr std::uint64_t kEndOfTime = std::numeric_limits<std::uint64_t>::max();
  auth.expires_at = lifetime > kEndOfTime - now ? kEndOfTime : now + lifetime;
  return auth;
}

Result<HttpClient> codex_http_client(std::shared_ptr<ExtraCaFiles> ca_files) {
  HttpClientConfig config;
  config.environment = read_http_environment(std::move(ca_files));
  config.total_timeout = std::chrono::seconds(30);
  config.user_agent = "Tavrin";
  return HttpClient::create(std::move(config));
}

}  // namespace tavrin::models::routing
