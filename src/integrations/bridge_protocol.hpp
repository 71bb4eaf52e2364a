// What both ends of the integration bridge agree on: the `integrations.bridge` descriptor, its key, the
// associated data that binds each sealed body to its route, direction and (for a reply) the request, the
// sealing and opening of bodies, and the random identifiers of calls, actions and connections.
//
//   TAVRIN_ASSIGN_OR_RETURN(Envelope sealed, seal_bridge_request(descriptor, kBridgeToolsPath, request, kBridgeRequestLimit));
//   TAVRIN_ASSIGN_OR_RETURN(nlohmann::json response, open_bridge_reply(descriptor, kBridgeToolsPath, sealed.nonce, reply, kBridgeReplyLimit));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/wire/sealed_envelope.hpp"

namespace tavrin::integrations {

struct IntegrationBridgeDescriptor {
  std::uint32_t version = 0;
  std::uint16_t port = 0;
  std::string ca_certificate;  // PEM
  std::string secret;          // standard base64 of the 32-byte key
};

inline constexpr std::string_view kBridgeToolsPath = "/v2/tools";
inline constexpr std::string_view kBridgeCancelPath = "/v2/cancel";
inline constexpr std::size_t kBridgeRequestLimit = 1024 * 1024;
inline constexpr std::size_t kBridgeReplyLimit = 16 * 1024 * 1024;
inline constexpr std::uint32_t kBridgeDescriptorVersion = 3;

inline constexpr std::string_view kBridgeUnavailable = "Integration bridge is unavailable. Open or restart Tavrin.";
inline constexpr std::string_view kBridgeReplyUnauthenticated =
    "Cannot authenticate the integration bridge response. Restart Tavrin; check the provider before retrying an "
    "action.";

// The longest `ciphertext` text an opener reads for a plaintext limit: the base64 of limit + tag, and 256
// characters to spare (1,398,380 for requests, 22,369,900 for replies).
constexpr std::size_t bridge_ciphertext_limit(std::size_t plaintext_limit) {
  return 4 * ((plaintext_limit + 16 + 2) / 3) + 256;
}

// Members in the stored order; compact.
std::string serialize_bridge_descriptor(const IntegrationBridgeDescriptor& descriptor);
// None unless the text is a JSON object with all four members of the right types and ranges.
std::optional<IntegrationBridgeDescriptor> parse_bridge_descriptor(std::string_view text);

// The key, or kBridgeUnavailable unless the version is 3, the port not 0 and the secret canonical base64
// of exactly 32 bytes.
[[nodiscard]] Result<IpcKey> bridge_cipher_key(const IntegrationBridgeDescriptor& descriptor);

// The label "tavrin-integration-bridge-v2" and NUL, the route, then NUL "request" NUL, or for a reply
// NUL "response" NUL and the request's nonce.
Bytes bridge_aad(std::string_view route, const std::optional<EnvelopeNonce>& request_nonce = std::nullopt);

// Sealing errors: "Invalid integration bridge message", "Integration bridge message exceeds its size
// limit", "Cannot secure integration bridge message", or the key's text.
[[nodiscard]] Result<Envelope> seal_bridge_request(const IntegrationBridgeDescriptor& descriptor, std::string_view route,
                                                   const nlohmann::ordered_json& request, std::size_t limit);
[[nodiscard]] Result<Envelope> seal_bridge_cancel_request(const IntegrationBridgeDescriptor& descriptor,
                                                          std::string_view request_id, std::size_t limit);
// The `Response` union: {"status":"success","data":value} or {"status":"error","data":text}.
[[nodiscard]] Result<Envelope> seal_bridge_response(const IntegrationBridgeDescriptor& descriptor,
                                                    std::string_view route, const EnvelopeNonce& request_nonce,
                                                    const Result<nlohmann::ordered_json>& result);

// The opened plaintext of a request (no nonce) or a reply to the request with that nonce; the error says
// which step failed (the callers decide what leaves).
[[nodiscard]] Result<SecretBytes> open_bridge_message(const IntegrationBridgeDescriptor& descriptor,
                                                      std::string_view route,
                                                      const std::optional<EnvelopeNonce>& request_nonce,
                                                      const Envelope& envelope, std::size_t limit);
// A reply's `Response` as JSON ("status" a text, "data" present); kBridgeReplyUnauthenticated for any
// failure but an unusable key.
[[nodiscard]] Result<nlohmann::json> open_bridge_reply(const IntegrationBridgeDescriptor& descriptor,
                                                       std::string_view route, const EnvelopeNonce& request_nonce,
                                                       const Envelope& envelope, std::size_t limit);

// 32 lower-case hexadecimal digits of a fresh 128-bit random value.
[[nodiscard]] Result<std::string> random_hex_id();

// Exactly 32 characters of 0-9, a-f, A-F.
bool is_bridge_request_id(std::string_view text) noexcept;

}  // namespace tavrin::integrations
