// The sealed channels' cipher, built with nothing of the program above it so that the native-messaging
// host can carry it alone: the operating system's random bytes and ChaCha20-Poly1305 (RFC 8439) through
// OpenSSL, whole or a piece at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/wire/bytes.hpp"
#include "core/wire/secret_bytes.hpp"

struct evp_cipher_ctx_st;

namespace tavrin::wire {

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

}  // namespace tavrin::wire
