#include "auth/dpop/proof.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "auth/personal/key.hpp"
#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tavrin::auth::dpop {
namespace {

using Json = nlohmann::ordered_json;

Json jwk_object(const PublicJwk& jwk) {
  Json out = Json::object();
  out["crv"] = "P-256";
  out["kty"] = "EC";
  out["x"] = jwk.x;
  out["y"] = jwk.y;
  return out;
}

std::string segment(const Json& value) {
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return base64url_encode(byte_view(text));
}

}  // namespace

PublicJwk public_jwk_from_point(ByteView x, ByteView y) { return {base64url_encode(x), base64url_encode(y)}; }

Result<DpopSigner> dpop_signer_from_key(std::shared_ptr<const personal::Key> key,
                                        std::shared_ptr<personal::PlatformKeyStore> key_store,
                                        std::shared_ptr<const AuthAnalytics> analytics) {
  auto decoded = base64url_decode(key->public_xy, Base64Padding::forbidden);
  if (!decoded || decoded->size() != 64) {
    if (auto report = personal::key_failure_report(analytics.get())) {
      (void)personal::record_key_store_failure(*report, "sign", "missing");
    }
    return fail(std::string(personal::kKeyLostText));
  }
  const ByteView point(*decoded);
  return DpopSigner{public_jwk_from_point(point.first(32), point.subspan(32)), std::move(key), std::move(key_store),
                    std::move(analytics)};
}

Result<std::string> create_dpop_proof(const DpopSigner& signer, std::string_view method, std::string_view url,
                                      const std::optional<std::string>& access_token, std::uint64_t iat,
                                      std::string_view jti) {
  Json header = Json::object();
  header["alg"] = "ES256";
  header["jwk"] = jwk_object(signer.jwk);
  header["typ"] = "dpop+jwt";
  Json claims = Json::object();
  if (access_token) claims["ath"] = access_token_hash(*access_token);
  claims["htm"] = std::string(method);
  claims["htu"] = proof_target_uri(url);
  claims["iat"] = iat;
  claims["jti"] = std::string(jti);
  std::string input = segment(header) + "." + segment(claims);
  TAVRIN_ASSIGN_OR_RETURN(auto signature, personal::sign_with_device_key(signer, byte_view(input)));
  input += ".";
  input += base64url_encode(ByteView(signature.data(), signature.size()));
  return input;
}

std::string jwk_thumbprint(const PublicJwk& jwk) {
  const std::string text = jwk_object(jwk).dump(-1, ' ', false, Json::error_handler_t::replace);
  const auto digest = sha256(byte_view(text));
  return base64url_encode(ByteView(digest.data(), digest.size()));
}

std::string access_token_hash(std::string_view access_token) {
  const auto digest = sha256(byte_view(access_token));
  return base64url_encode(ByteView(digest.data(), digest.size()));
}

std::string proof_target_uri(std::string_view url) {
  // The path ends at the first '?' or '#' after the authority.
  const std::size_t scheme = url.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t cut = url.find_first_of("?#", from);
  const std::string_view target = url.substr(0, cut);
  if (scheme == std::string_view::npos) return std::string(target);
  // The service checks the URL as it reads it: scheme and host in lower case, no default port, at least
  // "/" as the path. A base address written otherwise in the settings still gets a proof it accepts.
  const std::string lower_scheme = ascii_lower(target.substr(0, scheme));
  const std::string_view rest = target.substr(from);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return std::string(target);
  const std::size_t host_end = authority.starts_with('[') ? authority.find(']') : authority.rfind(':');
  if (host_end == std::string_view::npos && authority.starts_with('[')) return std::string(target);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    host = authority.substr(0, host_end + 1);
    const std::string_view after = authority.substr(host_end + 1);
    if (!after.empty() && !after.starts_with(':')) return std::string(target);
    if (!after.empty()) port = after.substr(1);
  } else if (host_end != std::string_view::npos) {
    host = authority.substr(0, host_end);
    port = authority.substr(host_end + 1);
  }
  if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::string(target);
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  const bool default_port = (lower_scheme == "https" && port == "443") || (lower_scheme == "http" && port == "80");
  std::string out = lower_scheme + "://" + ascii_lower(host);
  if (!port.empty() && !default_port) out.append(":").append(port);
  out.append(path);
  return out;
}

}  // namespace tavrin::auth::dpop
