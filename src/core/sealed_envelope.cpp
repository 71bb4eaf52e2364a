#include "core/sealed_envelope.hpp"

#include <array>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "cua/web_wire/primitives.hpp"

namespace tavrin {

namespace wire = cua::web_wire;

namespace {

constexpr std::size_t kKeyHexLength = 64;

}  // namespace

Result<IpcKey> parse_ipc_key(std::string_view text) {
  if (text.size() != kKeyHexLength) return fail("Invalid IPC secret");
  auto decoded = wire::hex_decode_secret(text);
  if (!decoded) return fail("Invalid IPC secret");
  if (decoded->size() != wire::kChannelKeySize) return fail("Invalid IPC key");
  return IpcKey(std::move(*decoded));
}

Result<SecretBytes> open_envelope(const IpcKey& key, ByteView associated_data, const Envelope& envelope,
                                  std::size_t plaintext_limit) {
  // Checked before decoding, so an oversized text costs no allocation.
  if (plaintext_limit > SIZE_MAX / 2 ||
      envelope.ciphertext.size() > wire::base64_encoded_length(plaintext_limit + wire::kChannelTagSize)) {
    return fail("IPC message exceeds limit");
  }
  auto sealed = wire::base64_standard_decode(envelope.ciphertext);
  if (!sealed) return fail("Invalid IPC envelope");
  if (sealed->size() < wire::kChannelTagSize) return fail("IPC authentication failed");
  auto plain = wire::chacha20poly1305_open(key.view(), envelope.nonce, *sealed, associated_data);
  if (!plain) return fail("IPC authentication failed");
  if (plain->size() > plaintext_limit) return fail("IPC message exceeds limit");
  return std::move(*plain);
}

Result<Envelope> seal_envelope_with_nonce(const IpcKey& key, ByteView associated_data, ByteView plaintext,
                                          const EnvelopeNonce& nonce) {
  Envelope envelope;
  envelope.nonce = nonce;
  auto sealed = wire::chacha20poly1305_seal(key.view(), envelope.nonce, plaintext, associated_data);
  if (!sealed) return fail("Cannot encrypt IPC message");
  envelope.ciphertext = wire::base64_standard_encode(*sealed);
  return envelope;
}

Result<Envelope> seal_envelope(const IpcKey& key, ByteView associated_data, ByteView plaintext) {
  EnvelopeNonce nonce{};
  if (!wire::fill_os_random(nonce)) return fail("IPC randomness unavailable");
  return seal_envelope_with_nonce(key, associated_data, plaintext, nonce);
}

namespace {

constexpr std::string_view kNonceOpen = R"({"nonce":[)";
constexpr std::string_view kCiphertextOpen = R"(],"ciphertext":")";

constexpr std::array<bool, 256> kBase64Chars = [] {
  std::array<bool, 256> chars{};
  for (char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")) {
    chars[static_cast<unsigned char>(c)] = true;
  }
  return chars;
}();

bool base64_text(std::string_view text) {
  bool all = true;
  for (const char c : text) all &= kBase64Chars[static_cast<unsigned char>(c)];  // no branch per character
  return all;
}

// The compact form this program writes, read without a JSON parser: a file chunk's envelope is hundreds
// of kilobytes of base64, which the general parser would walk one character at a time. Anything else
// (spaces, another order, escapes) is none here and goes to the general parser.
std::optional<Envelope> compact_envelope(std::string_view text) {
  if (!text.starts_with(kNonceOpen) || !text.ends_with("\"}")) return std::nullopt;
  Envelope envelope;
  std::size_t at = kNonceOpen.size();
  for (std::size_t i = 0; i < envelope.nonce.size(); ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != ',') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9') value = value * 10 + unsigned(text[at++] - '0');
    const std::size_t digits = at - start;
    if (digits == 0 || (digits > 1 && text[start] == '0') || value > 255) return std::nullopt;
    envelope.nonce[i] = static_cast<std::uint8_t>(value);
  }
  if (text.substr(at, kCiphertextOpen.size()) != kCiphertextOpen) return std::nullopt;
  at += kCiphertextOpen.size();
  const std::string_view ciphertext = text.substr(at, text.size() - 2 - at);
  if (!base64_text(ciphertext)) return std::nullopt;
  envelope.ciphertext = std::string(ciphertext);
  return envelope;
}

}  // namespace

std::string envelope_to_json(const Envelope& envelope) {
  if (base64_text(envelope.ciphertext)) {
    // The bytes nlohmann's compact dump gives, without its escaping pass over the ciphertext.
    std::string out;
    out.reserve(kNonceOpen.size() + envelope.nonce.size() * 4 + kCiphertextOpen.size() + envelope.ciphertext.size() + 2);
    out += kNonceOpen;
    for (std::size_t i = 0; i < envelope.nonce.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(envelope.nonce[i]);
    }
    out += kCiphertextOpen;
    out += envelope.ciphertext;
    out += "\"}";
    return out;
  }
  nlohmann::ordered_json out;
  out["nonce"] = envelope.nonce;
  out["ciphertext"] = envelope.ciphertext;
  return out.dump();
}

Result<Envelope> envelope_from_json(std::string_view text) {
  if (std::optional<Envelope> compact = compact_envelope(text)) return std::move(*compact);
  // nlohmann keeps the last of a repeated member; the parse callback sees every key, so a repeat is caught.
  std::set<std::string> top_keys;
  bool repeated = false;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
        !top_keys.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text, watch);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("envelope: ") + e.what());
  }
  if (!value.is_object()) return fail("envelope: not an object");
  if (repeated) return fail("envelope: repeated member");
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
