#include "core/sealed_envelope.hpp"

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

namespace tavrin {

namespace {

constexpr std::size_t kKeyHexLength = 64;

constexpr std::size_t base64_length(std::size_t bytes) { return 4 * ((bytes + 2) / 3); }

}  // namespace

Result<IpcKey> parse_ipc_key(std::string_view text) {
  if (text.size() != kKeyHexLength) return fail("Invalid IPC secret");
  auto decoded = hex_decode(text);
  if (!decoded) return fail("Invalid IPC secret");
  if (decoded->size() != kAeadKeySize) return fail("Invalid IPC key");
  return IpcKey(SecretBytes(std::move(*decoded)));
}

Result<SecretBytes> open_envelope(const IpcKey& key, ByteView associated_data, const Envelope& envelope,
                                  std::size_t plaintext_limit) {
  // Checked before decoding, so an oversized text costs no allocation.
  if (plaintext_limit > SIZE_MAX - kAeadTagSize - 2 ||
      envelope.ciphertext.size() > base64_length(plaintext_limit + kAeadTagSize)) {
    return fail("IPC message exceeds limit");
  }
  auto sealed = base64_decode(envelope.ciphertext);
  if (!sealed) return fail("Invalid IPC envelope");
  if (sealed->size() < kAeadTagSize) return fail("IPC authentication failed");
  if (sealed->size() - kAeadTagSize > plaintext_limit) return fail("IPC message exceeds limit");
  auto plain = chacha20poly1305_open(key.view(), envelope.nonce, *sealed, associated_data);
  if (!plain) return fail("IPC authentication failed");
  return std::move(*plain);
}

Result<Envelope> seal_envelope(const IpcKey& key, ByteView associated_data, ByteView plaintext) {
  Envelope envelope;
  if (!fill_random(envelope.nonce)) return fail("IPC randomness unavailable");
  auto sealed = chacha20poly1305_seal(key.view(), envelope.nonce, plaintext, associated_data);
  if (!sealed) return fail("Cannot encrypt IPC message");
  envelope.ciphertext = base64_encode(*sealed);
  return envelope;
}

std::string envelope_to_json(const Envelope& envelope) {
  nlohmann::ordered_json out;
  out["nonce"] = envelope.nonce;
  out["ciphertext"] = envelope.ciphertext;
  return out.dump();
}

Result<Envelope> envelope_from_json(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::json value, parse_json_strict(text), "envelope");
  if (!value.is_object()) return fail("envelope: not an object");
  const auto nonce = value.find("nonce");
  const auto ciphertext = value.find("ciphertext");
  if (nonce == value.end() || ciphertext == value.end()) return fail("envelope: missing member");
  if (value.size() != 2) return fail("envelope: unexpected member");
  if (!nonce->is_array() || nonce->size() != std::tuple_size_v<EnvelopeNonce>) {
    return fail("envelope: nonce is not 12 bytes");
  }
  if (!ciphertext->is_string()) return fail("envelope: ciphertext is not a string");
  Envelope envelope;
  for (std::size_t i = 0; i < envelope.nonce.size(); ++i) {
    const nlohmann::json& byte = (*nonce)[i];
    if (!byte.is_number_integer() || byte.get<std::int64_t>() < 0 || byte.get<std::int64_t>() > 255) {
      return fail("envelope: nonce is not 12 bytes");
    }
    envelope.nonce[i] = static_cast<std::uint8_t>(byte.get<std::int64_t>());
  }
  envelope.ciphertext = ciphertext->get<std::string>();
  return envelope;
}

}  // namespace tavrin
