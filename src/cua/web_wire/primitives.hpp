// The byte-level tools of the browser channel's wire, built without the rest of the program so that the
// native-messaging host can carry them alone: the operating system's random bytes, ChaCha20-Poly1305
// (RFC 8439) through OpenSSL, standard padded base64 that refuses every non-canonical text, and hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/secret_bytes.hpp"

struct evp_cipher_ctx_st;

namespace tavrin::cua::web_wire {

inline constexpr std::size_t kChannelKeySize = 32;
inline constexpr std::size_t kChannelNonceSize = 12;
inline constexpr std::size_t kChannelTagSize = 16;

// False when the generator could not give the bytes.
[[nodiscard]] bool fill_os_random(std::span<std::uint8_t> out) noexcept;

// One ChaCha20-Poly1305 message at a time, fed in pieces, so that a large text is sealed or opened
// straight into where it goes. The cipher's context is kept from one message to the next.
class ChaChaPolyStream {
 public:
  ChaChaPolyStream();
  // False when the key or nonce has the wrong size or the cipher refuses them.
  [[nodiscard]] bool start(bool seal, ByteView key, ByteView nonce, ByteView associated_data);
  // `out` has room for in.size() bytes.
  [[nodiscard]] bool update(ByteView in, std::uint8_t* out);
  [[nodiscard]] bool finish_seal(std::span<std::uint8_t, kChannelTagSize> tag);
  // False when the message does not authenticate.
  [[nodiscard]] bool finish_open(std::span<const std::uint8_t, kChannelTagSize> tag);

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
  int mode_ = -1;  // the direction the context was set up for; -1 before the first message
};

// ciphertext || tag, or nothing when the cipher fails (a key or nonce of the wrong size among them).
[[nodiscard]] std::optional<Bytes> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                         ByteView associated_data);
// The plaintext, or nothing when `sealed` is shorter than the tag or does not authenticate.
[[nodiscard]] std::optional<SecretBytes> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView sealed,
                                                               ByteView associated_data);

// RFC 4648 standard alphabet, padded with '=' to a multiple of four.
std::string base64_standard_encode(ByteView data);
// Refuses a length that is not a multiple of four, characters outside the alphabet, misplaced or missing
// padding and non-zero trailing bits: only what the encoder could have written decodes.
[[nodiscard]] std::optional<Bytes> base64_standard_decode(std::string_view text);
// The encoded length of `bytes` bytes.
constexpr std::size_t base64_encoded_length(std::size_t bytes) noexcept { return 4 * ((bytes + 2) / 3); }
// The encoding written at `out`, which has room for base64_encoded_length(data.size()) characters.
void base64_standard_encode_to(ByteView data, char* out) noexcept;
// Whole quads without padding (a length that is a multiple of four) written at `out`, three bytes for
// each; false on a character outside the alphabet.
[[nodiscard]] bool base64_decode_quads(std::string_view text, std::uint8_t* out) noexcept;
// The last quad of a text, padding and trailing bits checked: the number of bytes written at `out`
// (one to three), or -1.
[[nodiscard]] int base64_decode_last_quad(std::string_view quad, std::uint8_t* out) noexcept;

// Pairs of hexadecimal digits of either case; nothing for an odd length or a non-hex digit.
[[nodiscard]] std::optional<SecretBytes> hex_decode_secret(std::string_view text);

}  // namespace tavrin::cua::web_wire
