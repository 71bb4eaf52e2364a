// Proof-of-possession tokens (DPoP, RFC 9449) for requests to the maker cloud: a JWT in compact form,
// signed ES256 by the enrolled device key, fresh for every request. Also the key's public JWK and its
// RFC 7638 thumbprint. No I/O here; the signature itself comes from the device key.
//
//   TAVRIN_ASSIGN_OR_RETURN(DpopSigner signer, dpop_signer_from_key(key));
//   TAVRIN_ASSIGN_OR_RETURN(std::string proof,
//                           create_dpop_proof(signer, "POST", url, access_token, iat, new_uuid_v4()));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace tavrin::auth {
class AuthAnalytics;
}

namespace tavrin::auth::personal {
struct Key;
class PlatformKeyStore;
}

namespace tavrin::auth::dpop {

// kty "EC", crv "P-256"; x and y are unpadded base64url of the 32-byte coordinates (43 characters).
struct PublicJwk {
  std::string x;
  std::string y;
};

// The public JWK with the key record it was made from; holds no private key material.
struct DpopSigner {
  PublicJwk jwk;
  std::shared_ptr<const personal::Key> key;
  // Where a platform key lives; none: the platform's key store.
  std::shared_ptr<personal::PlatformKeyStore> key_store{};
  // Where a signing failure is reported; none: not reported.
  std::shared_ptr<const AuthAnalytics> analytics{};
};

PublicJwk public_jwk_from_point(ByteView x, ByteView y);
// Fails with the lost-key text (after reporting a "sign"/"missing" key-store failure) when public_xy
// is not strict unpadded base64url of exactly 64 bytes.
[[nodiscard]] Result<DpopSigner> dpop_signer_from_key(std::shared_ptr<const personal::Key> key,
                                                     std::shared_ptr<personal::PlatformKeyStore> key_store = {},
                                                     std::shared_ptr<const AuthAnalytics> analytics = {});
// header.claims.signature; a signing failure's text is returned unchanged.
[[nodiscard]] Result<std::string> create_dpop_proof(const DpopSigner& signer, std::string_view method,
                                                    std::string_view url,
                                                    const std::optional<std::string>& access_token,
                                                    std::uint64_t iat, std::string_view jti);
// base64url(SHA-256 of {"crv":"P-256","kty":"EC","x":..,"y":..}).
std::string jwk_thumbprint(const PublicJwk& jwk);
// base64url(SHA-256 of the token), the `ath` claim.
std::string access_token_hash(std::string_view access_token);
// The URL cut right after its path (no query, no fragment), the `htu` claim.
std::string proof_target_uri(std::string_view url);

}  // namespace tavrin::auth::dpop
