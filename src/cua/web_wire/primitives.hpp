// The byte-level tools of the browser channel's wire, built without the rest of the program so that the
// native-messaging host can carry them alone: the operating system's random bytes, ChaCha20-Poly1305
// (RFC 8439) through OpenSSL, standard padded base64 that refuses every non-canonical text, and hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/secret_bytes.hpp"

namespace tavrin::cua::web_wire {

inline constexpr std::size_t kChannelKeySize = 32;
inline constexpr std::size_t kChannelNonceSize = 12;
inline constexpr std::size_t kChannelTagSize = 16;

// False when the generator could not give the bytes.
[[nodiscard]] bool fill_os_random(std::span<std::uint8_t> out) noexcept;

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

// Pairs of hexadecimal digits of either case; nothing for an odd length or a non-hex digit.
[[nodiscard]] std::optional<SecretBytes> hex_decode_secret(std::string_view text);

}  // namespace tavrin::cua::web_wire
