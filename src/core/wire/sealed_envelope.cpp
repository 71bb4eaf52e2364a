#include "core/wire/sealed_envelope.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "core/wire/aead.hpp"
#include "core/wire/base64.hpp"

namespace tavrin {

namespace {

constexpr std::size_t kKeyHexLength = 64;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of hexadecimal digits of either case, decoded straight into wiped storage; none for an odd
// length or a non-hex digit.
std::optional<SecretBytes> hex_decode_secret(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  SecretBytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.data()[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

}  // namespace

Result<IpcKey> parse_ipc_key(std::string_view text) {
  if (text.size() != kKeyHexLength) return fail("Invalid IPC secret");
  auto decoded = hex_decode_secret(text);
  if (!decoded) return fail("Invalid IPC secret");
  if (decoded->size() != wire::kChannelKeySize) return fail("Invalid IPC key");
  return IpcKey(std::move(*decoded));
}

namespace {

// Decoded base64 is fed to the cipher through a buffer this size (a multiple of three bytes).
constexpr std::size_t kPieceBytes = 3 * 1024;
constexpr std::size_t kPieceChars = kPieceBytes / 3 * 4;

// Where the decoded bytes of a sealed text go: the plaintext first, into `plain`, then the tag.
class OpenSink {
 public:
  OpenSink(wire::ChaChaPolyStream* cipher, std::span<std::uint8_t> plain) : cipher_(cipher), plain_(plain) {}
  void take(const std::uint8_t* bytes, std::size_t count) {
    const std::size_t to_plain = done_ < plain_.size() ? std::min(count, plain_.size() - done_) : 0;
    if (to_plain > 0 && cipher_ && !cipher_->update(ByteView(bytes, to_plain), plain_.data() + done_)) cipher_ = nullptr;
    for (std::size_t i = to_plain; i < count; ++i) tag_[done_ + i - plain_.size()] = bytes[i];
    done_ += count;
  }
  bool authentic() { return cipher_ && cipher_->finish_open(tag_); }

 private:
  wire::ChaChaPolyStream* cipher_;  // none once the cipher has failed: the text is still read for its form
  std::span<std::uint8_t> plain_;
  std::array<std::uint8_t, wire::kChannelTagSize> tag_{};
  std::size_t done_ = 0;
};

// Opens into the storage `make_room(size)` gives for the plaintext's size, which it learns from the text's
// length before any byte is decoded.
template <class MakeRoom>
Status open_envelope_with(const IpcKey& key, ByteView associated_data, const EnvelopeView& envelope,
                          std::size_t plaintext_limit, wire::ChaChaPolyStream& cipher, MakeRoom make_room) {
  const std::string_view text = envelope.ciphertext;
  // Checked before decoding, so an oversized text costs no allocation.
  if (plaintext_limit > SIZE_MAX / 2 || text.size() > base64_encoded_length(plaintext_limit + wire::kChannelTagSize)) {
    return fail("IPC message exceeds limit");
  }
  if (text.size() % 4 != 0) return fail("Invalid IPC envelope");
  if (text.empty()) return fail("IPC authentication failed");
  // The text is decoded piece by piece straight into the cipher: no decoded copy of a large message.
  const std::size_t body = text.size() - 4;
  std::array<std::uint8_t, 3> last{};
  const int last_size = base64_decode_last_quad(text.substr(body), last.data());
  if (last_size < 0) return fail("Invalid IPC envelope");
  const std::size_t sealed_size = body / 4 * 3 + static_cast<std::size_t>(last_size);
  const std::span<std::uint8_t> plain = make_room(sealed_size >= wire::kChannelTagSize ? sealed_size - wire::kChannelTagSize : 0);
  const bool started = sealed_size >= wire::kChannelTagSize && cipher.start(false, key.view(), envelope.nonce, associated_data);
  OpenSink sink(started ? &cipher : nullptr, plain);
  std::array<std::uint8_t, kPieceBytes> piece{};
  for (std::size_t at = 0; at < body; at += kPieceChars) {
    const std::string_view chars = text.substr(at, std::min(kPieceChars, body - at));
    if (!base64_decode_quads(chars, piece.data())) return fail("Invalid IPC envelope");
    if (started) sink.take(piece.data(), chars.size() / 4 * 3);
  }
  if (!started) return fail("IPC authentication failed");
  sink.take(last.data(), static_cast<std::size_t>(last_size));
  if (!sink.authentic()) return fail("IPC authentication failed");
  if (plain.size() > plaintext_limit) return fail("IPC message exceeds limit");
  return {};
}

}  // namespace

Result<SecretBytes> open_envelope(const IpcKey& key, ByteView associated_data, const EnvelopeView& envelope,
                                  std::size_t plaintext_limit, wire::ChaChaPolyStream& cipher) {
  SecretBytes plain;
  TAVRIN_RETURN_IF_ERROR(open_envelope_with(key, associated_data, envelope, plaintext_limit, cipher, [&](std::size_t size) {
    plain = SecretBytes(size);
    return plain.mutable_view();
  }));
  return plain;
}

Status open_envelope_into(const IpcKey& key, ByteView associated_data, const EnvelopeView& envelope,
                          std::size_t plaintext_limit, wire::ChaChaPolyStream& cipher, std::string& plain) {
  Status opened = open_envelope_with(key, associated_data, envelope, plaintext_limit, cipher, [&](std::size_t size) {
    plain.resize(size);  // only room past the last frame's size is cleared
    return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size());
  });
  if (!opened) plain.clear();
  return opened;
}

Result<SecretBytes> open_envelope(const IpcKey& key, ByteView associated_data, const Envelope& envelope,
                                  std::size_t plaintext_limit) {
  wire::ChaChaPolyStream cipher;
  return open_envelope(key, associated_data, EnvelopeView{envelope.nonce, envelope.ciphertext}, plaintext_limit, cipher);
}

Result<Envelope> seal_envelope_with_nonce(const IpcKey& key, ByteView associated_data, ByteView plaintext,
                                          const EnvelopeNonce& nonce) {
  Envelope envelope;
  envelope.nonce = nonce;
  auto sealed = wire::chacha20poly1305_seal(key.view(), envelope.nonce, plaintext, associated_data);
  if (!sealed) return fail("Cannot encrypt IPC message");
  envelope.ciphertext = base64_encode(*sealed);
  return envelope;
}

Bytes labelled_associated_data(std::string_view label, std::initializer_list<std::string_view> parts,
                               const std::optional<EnvelopeNonce>& request_nonce) {
  std::size_t size = label.size() + 1 + (request_nonce ? request_nonce->size() : 0);
  for (std::string_view part : parts) size += part.size() + 1;
  Bytes out;
  out.reserve(size);
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(0);
  for (std::string_view part : parts) {
    out.insert(out.end(), part.begin(), part.end());
    out.push_back(0);
  }
  if (request_nonce) out.insert(out.end(), request_nonce->begin(), request_nonce->end());
  return out;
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

void append_nonce_json(const EnvelopeNonce& nonce, std::string& out) {
  out += kNonceOpen;
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(nonce[i]);
  }
  out += kCiphertextOpen;
}

}  // namespace

std::optional<EnvelopeView> compact_envelope_view(std::string_view text) {
  if (!text.starts_with(kNonceOpen) || !text.ends_with("\"}")) return std::nullopt;
  EnvelopeView envelope;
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
  envelope.ciphertext = text.substr(at, text.size() - 2 - at);
  return envelope;
}

Status append_envelope_json(const IpcKey& key, ByteView associated_data, ByteView plaintext,
                            const EnvelopeNonce& nonce, wire::ChaChaPolyStream& cipher, std::string& out) {
  return append_envelope_json(key, associated_data, std::span<const ByteView>(&plaintext, 1), nonce, cipher, out);
}

Status append_envelope_json(const IpcKey& key, ByteView associated_data, std::span<const ByteView> plaintext,
                            const EnvelopeNonce& nonce, wire::ChaChaPolyStream& cipher, std::string& out) {
  std::size_t total = 0;
  for (const ByteView part : plaintext) total += part.size();
  if (total > static_cast<std::size_t>(INT_MAX) || !cipher.start(true, key.view(), nonce, associated_data)) {
    return fail("Cannot encrypt IPC message");
  }
  append_nonce_json(nonce, out);
  // Sealed into a buffer of whole base64 groups, each encoded in place when full: the cipher's output is
  // never held whole, and a piece's edges need not fall on a group's.
  const std::size_t start = out.size();
  out.resize(start + base64_encoded_length(total + wire::kChannelTagSize) + 2);
  char* at = out.data() + start;
  std::array<std::uint8_t, kPieceBytes + wire::kChannelTagSize> piece{};
  std::size_t filled = 0;
  for (ByteView part : plaintext) {
    while (!part.empty()) {
      const std::size_t taken = std::min(part.size(), kPieceBytes - filled);
      if (!cipher.update(part.first(taken), piece.data() + filled)) return fail("Cannot encrypt IPC message");
      filled += taken;
      part = part.subspan(taken);
      if (filled == kPieceBytes) {
        base64_encode_to(ByteView(piece.data(), kPieceBytes), at);
        at += kPieceChars;
        filled = 0;
      }
    }
  }
  if (!cipher.finish_seal(std::span<std::uint8_t, wire::kChannelTagSize>(piece.data() + filled, wire::kChannelTagSize))) {
    return fail("Cannot encrypt IPC message");
  }
  base64_encode_to(ByteView(piece.data(), filled + wire::kChannelTagSize), at);
  at += base64_encoded_length(filled + wire::kChannelTagSize);
  at[0] = '"';
  at[1] = '}';
  return {};
}

std::string envelope_to_json(const Envelope& envelope) {
  if (base64_text(envelope.ciphertext)) {
    // The bytes nlohmann's compact dump gives, without its escaping pass over the ciphertext.
    std::string out;
    out.reserve(kNonceOpen.size() + envelope.nonce.size() * 4 + kCiphertextOpen.size() + envelope.ciphertext.size() + 2);
    append_nonce_json(envelope.nonce, out);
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
  // The shortcut holds only for a plain base64 text; a quote or an escape in it is the parser's to read.
  if (std::optional<EnvelopeView> compact = compact_envelope_view(text); compact && base64_text(compact->ciphertext)) {
    return Envelope{compact->nonce, std::string(compact->ciphertext)};
  }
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
