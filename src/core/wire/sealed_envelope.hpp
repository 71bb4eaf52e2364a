// Sealed envelopes: ChaCha20-Poly1305 messages under a 32-byte shared key, each with a fresh 12-byte
// nonce, carried as JSON {"nonce": [12 integers 0-255], "ciphertext": "<standard base64 of ciphertext||tag>"}.
// The browser channel, the memory bridge and the integration bridge all speak them, each binding its
// messages to its own associated data. Part of the wire library at the bottom of the build order, which
// the native-messaging host links alone.
//
//   TAVRIN_ASSIGN_OR_RETURN(IpcKey key, parse_ipc_key(secret_hex));
//   TAVRIN_ASSIGN_OR_RETURN(Envelope sealed, seal_envelope(key, aad, byte_view(text)));
//   TAVRIN_ASSIGN_OR_RETURN(SecretBytes plain, open_envelope(key, aad, sealed, 1 << 20));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/wire/bytes.hpp"
#include "core/wire/error.hpp"
#include "core/wire/secret_bytes.hpp"
#include "core/wire/aead.hpp"

namespace tavrin {

using EnvelopeNonce = std::array<std::uint8_t, 12>;

struct Envelope {
  EnvelopeNonce nonce{};
  std::string ciphertext;  // standard base64 with padding of the ciphertext followed by the 16-byte tag
};

// The shared key of one channel. Move-only; the bytes are wiped when it dies.
class IpcKey {
 public:
  explicit IpcKey(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  ByteView view() const noexcept { return bytes_.view(); }

 private:
  SecretBytes bytes_;
};

// Exactly 64 hexadecimal characters of either case, two per byte. "Invalid IPC secret" otherwise;
// "Invalid IPC key" when the cipher refuses the key.
[[nodiscard]] Result<IpcKey> parse_ipc_key(std::string_view text);

// An envelope whose ciphertext is read in place: a view into the JSON text it came in, or into an Envelope.
struct EnvelopeView {
  EnvelopeNonce nonce{};
  std::string_view ciphertext;
};

// Errors: "IPC message exceeds limit" (a "ciphertext" longer than the base64 length of limit + 16 bytes,
// or a plaintext over the limit), "Invalid IPC envelope" (not standard padded base64) and
// "IPC authentication failed" (shorter than the tag, or not authentic under the key and associated data).
[[nodiscard]] Result<SecretBytes> open_envelope(const IpcKey& key, ByteView associated_data,
                                                const Envelope& envelope, std::size_t plaintext_limit);
// The same on a view, decoding the text piece by piece straight into `cipher` (kept by a caller that
// opens many).
[[nodiscard]] Result<SecretBytes> open_envelope(const IpcKey& key, ByteView associated_data,
                                                const EnvelopeView& envelope, std::size_t plaintext_limit,
                                                wire::ChaChaPolyStream& cipher);

// The same into `plain`, whose storage is kept from message to message (a relay that passes each
// plaintext on at once); `plain` is empty after an error.
[[nodiscard]] Status open_envelope_into(const IpcKey& key, ByteView associated_data, const EnvelopeView& envelope,
                                        std::size_t plaintext_limit, wire::ChaChaPolyStream& cipher,
                                        std::string& plain);

// A fresh random nonce for every call. Errors: "IPC randomness unavailable", "Cannot encrypt IPC message".
[[nodiscard]] Result<Envelope> seal_envelope(const IpcKey& key, ByteView associated_data, ByteView plaintext);
// The same under a nonce the caller draws; never seal twice with one key and nonce.
[[nodiscard]] Result<Envelope> seal_envelope_with_nonce(const IpcKey& key, ByteView associated_data,
                                                        ByteView plaintext, const EnvelopeNonce& nonce);

// Associated data of the form the bridges bind their messages to: `label`, then each of `parts`, each
// ended by a NUL byte, then on a response the nonce of the request it answers.
Bytes labelled_associated_data(std::string_view label, std::initializer_list<std::string_view> parts,
                               const std::optional<EnvelopeNonce>& request_nonce);

// The JSON form: members "nonce" then "ciphertext".
std::string envelope_to_json(const Envelope& envelope);
// Seals `plaintext` and appends its JSON form to `out`: the bytes envelope_to_json gives for
// seal_envelope_with_nonce, sealed and encoded piece by piece with no whole copy in between.
// "Cannot encrypt IPC message" when the cipher fails.
[[nodiscard]] Status append_envelope_json(const IpcKey& key, ByteView associated_data, ByteView plaintext,
                                          const EnvelopeNonce& nonce, wire::ChaChaPolyStream& cipher,
                                          std::string& out);
// The same for a plaintext given in pieces, sealed as their concatenation: a message's long texts are
// sealed where they stand rather than copied into one buffer first.
[[nodiscard]] Status append_envelope_json(const IpcKey& key, ByteView associated_data,
                                          std::span<const ByteView> plaintext, const EnvelopeNonce& nonce,
                                          wire::ChaChaPolyStream& cipher, std::string& out);
// The compact form this program writes ({"nonce":[…],"ciphertext":"…"}, no spaces) read without a JSON
// parser, the ciphertext a view into `text`: a file chunk's envelope is hundreds of kilobytes of base64,
// which the general parser would walk one character at a time. The ciphertext's characters are left to
// the decoder: a text that opens held only base64, as the parser would have read it; one that does not
// is for envelope_from_json to read and name. None for any other form (spaces, another order).
std::optional<EnvelopeView> compact_envelope_view(std::string_view text);
// Refuses anything but an object whose "nonce" is an array of exactly 12 integers 0-255 and whose
// "ciphertext" is a string, with no other member (a repeated member is refused too).
[[nodiscard]] Result<Envelope> envelope_from_json(std::string_view text);

}  // namespace tavrin
