// Cryptographic primitives on OpenSSL 3: randomness, SHA-2 hashes, HMAC, AEAD ciphers (AES-256-GCM,
// ChaCha20-Poly1305), PBKDF2, ECDSA P-256 and Ed25519 verification, constant-time comparison.
// Failures (wrong tag, bad key size, malformed key, bad signature) come back as errors, never as
// exceptions; a failed open returns no plaintext at all.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto sealed, aes256gcm_seal(key, nonce, byte_view(text), byte_view(aad)));
//   TAVRIN_ASSIGN_OR_RETURN(SecretBytes plain, aes256gcm_open(key, nonce, sealed, byte_view(aad)));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/wire/secret_bytes.hpp"

namespace tavrin {

// ---- Randomness (the operating system's generator through OpenSSL's DRBG) ----

[[nodiscard]] Status fill_random(std::span<std::uint8_t> out);
[[nodiscard]] Result<Bytes> random_bytes(std::size_t size);
// `byte_count` random bytes as lower-case hexadecimal, two digits each (32 give the 64 characters of a
// channel secret). Never fails: without the system's random source the process stops, as no secret could
// be made at all.
std::string random_hex_token(std::size_t byte_count);
// `byte_count` random bytes as unpadded base64url, as sign-in states and PKCE verifiers are written; the
// bytes are wiped once encoded.
[[nodiscard]] Result<std::string> random_url_token(std::size_t byte_count);
// A PKCE code verifier: 32 random bytes, 43 characters.
[[nodiscard]] Result<std::string> new_code_verifier();
// `length` characters of [A-Za-z0-9], each equally likely, for the names of temporary files and folders.
// Fails when the system has no randomness to give, rather than making a name another process could guess.
[[nodiscard]] Result<std::string> random_name(std::size_t length);
// The same drawn from `fill`, whose error comes back as is.
using RandomFill = std::function<Status(std::span<std::uint8_t>)>;
[[nodiscard]] Result<std::string> random_name(std::size_t length, const RandomFill& fill);
[[nodiscard]] Result<SecretBytes> random_secret(std::size_t size);

// ---- Hashes ----

enum class HashAlgorithm { sha1, sha256, sha512 };

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(ByteView data);
Sha512Digest sha512(ByteView data);
std::array<std::uint8_t, 64> blake2b512(ByteView data);
// Lower-case hex of SHA-256, as fingerprints and cache keys are written.
std::string sha256_hex(ByteView data);
// The PKCE "S256" challenge of a code verifier: unpadded base64url of its SHA-256.
std::string pkce_challenge(std::string_view verifier);

// SHA-256 over data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Sha256& update(ByteView data);
  // Returns the digest and starts over.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- HMAC ----

Sha256Digest hmac_sha256(ByteView key, ByteView data);
Sha512Digest hmac_sha512(ByteView key, ByteView data);

// HMAC over data given in pieces, reusable under the same key through reset().
class Hmac {
 public:
  Hmac(HashAlgorithm algorithm, ByteView key);
  ~Hmac();
  Hmac(Hmac&&) noexcept;
  Hmac& operator=(Hmac&&) noexcept;

  std::size_t digest_size() const noexcept;
  Hmac& update(ByteView data);
  // Returns the tag and starts over under the same key.
  Bytes finish();
  // Drops any data given since the last finish().
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- AEAD: 32-byte key, 12-byte nonce, 16-byte tag appended to the ciphertext ----

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

// ciphertext || tag. Never seal twice with the same key and nonce.
[[nodiscard]] Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                           ByteView associated_data = {});
// Error code "aead_auth_failed" when the tag, ciphertext or associated data do not match.
[[nodiscard]] Result<SecretBytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed,
                                                 ByteView associated_data = {});
[[nodiscard]] Result<Bytes> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                  ByteView associated_data = {});
[[nodiscard]] Result<SecretBytes> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView sealed,
                                                        ByteView associated_data = {});

// ---- Key derivation ----

// PBKDF2 with HMAC over `algorithm`; any iteration count of at least one.
[[nodiscard]] Result<SecretBytes> pbkdf2(HashAlgorithm algorithm, ByteView password, ByteView salt,
                                         std::uint32_t iterations, std::size_t key_size);

// ---- Signatures ----

// r || s, each 32 bytes big-endian, as JWS ES256 and WebAuthn-style raw signatures carry them.
using EcdsaP256Signature = std::array<std::uint8_t, 64>;

// A P-256 private key. Signing hashes the message with SHA-256.
class EcdsaP256Key {
 public:
  [[nodiscard]] static Result<EcdsaP256Key> generate();
  // PKCS#8 PrivateKeyInfo DER; refuses other curves, other key types, trailing bytes and a public key that
  // is not the private key's.
  [[nodiscard]] static Result<EcdsaP256Key> from_pkcs8_der(ByteView der);

  ~EcdsaP256Key();
  EcdsaP256Key(EcdsaP256Key&&) noexcept;
  EcdsaP256Key& operator=(EcdsaP256Key&&) noexcept;

  [[nodiscard]] Result<SecretBytes> to_pkcs8_der() const;
  // Uncompressed SEC1 point: 0x04 || x || y (65 bytes).
  [[nodiscard]] Result<Bytes> public_key_point() const;
  // SubjectPublicKeyInfo DER.
  [[nodiscard]] Result<Bytes> public_key_spki_der() const;
  [[nodiscard]] Result<EcdsaP256Signature> sign(ByteView message) const;

 private:
  struct State;
  explicit EcdsaP256Key(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// `public_key` is a SEC1 point (65 bytes uncompressed or 33 compressed) or SubjectPublicKeyInfo DER.
// Error code "signature_invalid" for a signature that does not verify, "key_invalid" for a bad key.
[[nodiscard]] Status ecdsa_p256_verify(ByteView public_key, ByteView message, ByteView signature);
// 32-byte raw public key, 64-byte signature; same error codes.
[[nodiscard]] Status ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// ---- Comparison ----

// Constant time over the contents; a length mismatch returns false at once (lengths are not secret).
bool constant_time_equal(ByteView a, ByteView b) noexcept;

}  // namespace tavrin
