// Sealed envelopes: ChaCha20-Poly1305 messages under a 32-byte shared key, each with a fresh 12-byte
// nonce, carried as JSON {"nonce": [12 integers 0-255], "ciphertext": "<standard base64 of ciphertext||tag>"}.
// The browser channel, the memory bridge and the integration bridge all speak them, each binding its
// messages to its own associated data. Built in the browser channel's wire library (cua/web_wire), which
// the native-messaging host links alone; core links it in turn.
//
//   TAVRIN_ASSIGN_OR_RETURN(IpcKey key, parse_ipc_key(secret_hex));
//   TAVRIN_ASSIGN_OR_RETURN(Envelope sealed, seal_envelope(key, aad, byte_view(text)));
//   TAVRIN_ASSIGN_OR_RETURN(SecretBytes plain, open_envelope(key, aad, sealed, 1 << 20));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/secret_bytes.hpp"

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

// Errors: "IPC message exceeds limit" (a "ciphertext" longer than the base64 length of limit + 16 bytes,
// or a plaintext over the limit), "Invalid IPC envelope" (not standard padded base64) and
// "IPC authentication failed" (shorter than the tag, or not authentic under the key and associated data).
[[nodiscard]] Result<SecretBytes> open_envelope(const IpcKey& key, ByteView associated_data,
                                                const Envelope& envelope, std::size_t plaintext_limit);

// A fresh random nonce for every call. Errors: "IPC randomness unavailable", "Cannot encrypt IPC message".
[[nodiscard]] Result<Envelope> seal_envelope(const IpcKey& key, ByteView associated_data, ByteView plaintext);
// The same under a nonce the caller draws; never seal twice with one key and nonce.
[[nodiscard]] Result<Envelope> seal_envelope_with_nonce(const IpcKey& key, ByteView associated_data,
                                                        ByteView plaintext, const EnvelopeNonce& nonce);

// The JSON form: members "nonce" then "ciphertext".
std::string envelope_to_json(const Envelope& envelope);
// Refuses anything but an object whose "nonce" is an array of exactly 12 integers 0-255 and whose
// "ciphertext" is a string, with no other member (a repeated member is refused too).
[[nodiscard]] Result<Envelope> envelope_from_json(std::string_view text);

}  // namespace tavrin
