#include "integrations/bridge_protocol.hpp"

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"

namespace tavrin::integrations {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kInvalidMessage = "Invalid integration bridge message";
constexpr std::string_view kTooLarge = "Integration bridge message exceeds its size limit";
constexpr std::string_view kCannotSecure = "Cannot secure integration bridge message";

std::optional<std::uint64_t> whole_number(const json& value, const char* key, std::uint64_t max) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  auto number = it->get<std::uint64_t>();
  if (number > max) return std::nullopt;
  return number;
}

std::optional<std::string> text_member(const json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<Envelope> seal_plaintext(const IntegrationBridgeDescriptor& descriptor, std::string_view route,
                                const std::optional<EnvelopeNonce>& request_nonce, const ordered_json& message,
                                std::size_t limit) {
  std::string plaintext;
  plaintext.reserve(128);
  try {
    plaintext = message.dump();
  } catch (const json::exception&) {
    return fail(std::string(kInvalidMessage));
  }
  if (plaintext.size() > limit) return fail(std::string(kTooLarge));
  TAVRIN_ASSIGN_OR_RETURN(IpcKey key, bridge_cipher_key(descriptor));
  auto sealed = seal_envelope(key, bridge_aad(route, request_nonce), byte_view(plaintext));
  if (!sealed) return fail(std::string(kCannotSecure));
  return std::move(*sealed);
}

}  // namespace

std::string serialize_bridge_descriptor(const IntegrationBridgeDescriptor& descriptor) {
  ordered_json out;
  out["version"] = descriptor.version;
  out["port"] = descriptor.port;
  out["ca_certificate"] = descriptor.ca_certificate;
  out["secret"] = descriptor.secret;
  return out.dump();
}

std::optional<IntegrationBridgeDescriptor> parse_bridge_descriptor(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto version = whole_number(*parsed, "version", 255);
  auto port = whole_number(*parsed, "port", 65535);
  auto ca = text_member(*parsed, "ca_certificate");
  auto secret = text_member(*parsed, "secret");
  if (!version || !port || !ca || !secret) return std::nullopt;
  return IntegrationBridgeDescriptor{static_cast<std::uint32_t>(*version), static_cast<std::uint16_t>(*port),
                                     std::move(*ca), std::move(*secret)};
}

Result<IpcKey> bridge_cipher_key(const IntegrationBridgeDescriptor& descriptor) {
  if (descriptor.version != kBridgeDescriptorVersion || descriptor.port == 0) {
    return fail(std::string(kBridgeUnavailable));
  }
  auto decoded = base64_decode(descriptor.secret);
  if (!decoded || decoded->size() != 32) return fail(std::string(kBridgeUnavailable));
  return IpcKey(SecretBytes(*decoded));
}

Bytes bridge_aad(std::string_view route, const std::optional<EnvelopeNonce>& request_nonce) {
  static constexpr std::string_view kLabel = "tavrin-integration-bridge-v2";
  const std::string_view direction = request_nonce ? "response" : "request";
  return labelled_associated_data(kLabel, {route, direction}, request_nonce);
}

Result<Envelope> seal_bridge_request(const IntegrationBridgeDescriptor& descriptor, std::string_view route,
                                     const ordered_json& request, std::size_t limit) {
  return seal_plaintext(descriptor, route, std::nullopt, request, limit);
}

Result<Envelope> seal_bridge_cancel_request(const IntegrationBridgeDescriptor& descriptor,
                                            std::string_view request_id, std::size_t limit) {
  ordered_json cancel;
  cancel["request_id"] = request_id;
  return seal_plaintext(descriptor, kBridgeCancelPath, std::nullopt, cancel, limit);
}

Result<Envelope> seal_bridge_response(const IntegrationBridgeDescriptor& descriptor, std::string_view route,
                                      const EnvelopeNonce& request_nonce, const Result<ordered_json>& result) {
  ordered_json response;
  response["status"] = result ? "success" : "error";
  response["data"] = result ? *result : ordered_json(result.error().what());
  return seal_plaintext(descriptor, route, request_nonce, response, kBridgeReplyLimit);
}

Result<SecretBytes> open_bridge_message(const IntegrationBridgeDescriptor& descriptor, std::string_view route,
                                        const std::optional<EnvelopeNonce>& request_nonce, const Envelope& envelope,
                                        std::size_t limit) {
  if (envelope.ciphertext.size() > bridge_ciphertext_limit(limit)) return fail(std::string(kTooLarge));
  TAVRIN_ASSIGN_OR_RETURN(IpcKey key, bridge_cipher_key(descriptor));
  return open_envelope(key, bridge_aad(route, request_nonce), envelope, limit);
}

Result<json> open_bridge_reply(const IntegrationBridgeDescriptor& descriptor, std::string_view route,
                               const EnvelopeNonce& request_nonce, const Envelope& envelope, std::size_t limit) {
  if (!bridge_cipher_key(descriptor)) return fail(std::string(kBridgeUnavailable));
  auto opened = open_bridge_message(descriptor, route, request_nonce, envelope, limit);
  if (!opened) return fail(std::string(kBridgeReplyUnauthenticated));
  auto reply = parse_json(opened->as_string_view());
  if (!reply || !reply->is_object()) return fail(std::string(kBridgeReplyUnauthenticated));
  auto status = reply->find("status");
  auto data = reply->find("data");
  if (status == reply->end() || data == reply->end() || !status->is_string()) {
    return fail(std::string(kBridgeReplyUnauthenticated));
  }
  if (*status == "error" && !data->is_string()) return fail(std::string(kBridgeReplyUnauthenticated));
  if (*status != "error" && *status != "success") return fail(std::string(kBridgeReplyUnauthenticated));
  return std::move(*reply);
}

Result<std::string> random_hex_id() {
  auto bytes = random_bytes(16);
  if (!bytes) return fail(std::string(kCannotSecure));
  return hex_encode(*bytes);
}

bool is_bridge_request_id(std::string_view text) noexcept { return is_hex_id(text, 32); }

}  // namespace tavrin::integrations
