#include "core/crypto.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "core/encoding.hpp"
#include "core/free_with.hpp"
#include "core/log.hpp"
#include "core/secret_wipe.hpp"

namespace tavrin {
// Named (not anonymous) so the pimpl State structs below may hold these smart pointers.
namespace crypto_detail {

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, FreeWith<EVP_MAC_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, FreeWith<ECDSA_SIG_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeWith<PKCS8_PRIV_KEY_INFO_free>>;

}  // namespace crypto_detail

namespace {
namespace crypto_impl {
using namespace crypto_detail;

constexpr int kMaxChunk = INT_MAX - 64;

// OpenSSL treats a null pointer with length zero differently across calls; a real address avoids that.
const std::uint8_t kEmpty[1] = {0};
const std::uint8_t* ptr(ByteView v) { return v.empty() ? kEmpty : v.data(); }

// The reason from OpenSSL's error queue, which is emptied so it cannot leak into a later call.
std::string take_openssl_reason() {
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  ERR_clear_error();
  return reason;
}

std::unexpected<Error> openssl_fail(std::string_view what, std::string code = "crypto_error") {
  std::string reason = take_openssl_reason();
  return fail(reason.empty() ? std::string(what) : fmt::format("{}: {}", what, reason), std::move(code));
}

// Hashing cannot fail on valid input; a failure here means OpenSSL itself is broken or out of memory.
[[noreturn]] void crypto_abort(const char* what) {
  print_stderr_line(fmt::format("fatal: OpenSSL {} failed: {}", what, take_openssl_reason()));
  std::abort();
}

const EVP_MD* md_for(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::sha1: return EVP_sha1();
    case HashAlgorithm::sha256: return EVP_sha256();
    case HashAlgorithm::sha512: return EVP_sha512();
  }
  crypto_abort("digest selection");
}

const char* md_name(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::sha1: return "SHA1";
    case HashAlgorithm::sha256: return "SHA256";
    case HashAlgorithm::sha512: return "SHA512";
  }
  crypto_abort("digest selection");
}

template <std::size_t N>
std::array<std::uint8_t, N> one_shot_digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    crypto_abort("digest");
  }
  return out;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!m) crypto_abort("HMAC fetch");
    return m;
  }();
  return mac;
}

MacCtxPtr new_hmac(HashAlgorithm algorithm, ByteView key) {
  MacCtxPtr ctx(EVP_MAC_CTX_new(hmac_mac()));
  if (!ctx) crypto_abort("HMAC context");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(md_name(algorithm)), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), ptr(key), key.size(), params) != 1) crypto_abort("HMAC init");
  return ctx;
}

template <std::size_t N>
std::array<std::uint8_t, N> one_shot_hmac(HashAlgorithm algorithm, ByteView key, ByteView data) {
  MacCtxPtr ctx = new_hmac(algorithm, key);
  std::array<std::uint8_t, N> out{};
  std::size_t len = 0;
  if (EVP_MAC_update(ctx.get(), ptr(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != N) {
    crypto_abort("HMAC");
  }
  return out;
}

Status check_aead_inputs(std::string_view name, ByteView key, ByteView nonce, std::size_t data_size,
                         std::size_t aad_size) {
  if (key.size() != kAeadKeySize) {
    return fail(fmt::format("{}: key must be {} bytes, got {}", name, kAeadKeySize, key.size()), "bad_key_size");
  }
  if (nonce.size() != kAeadNonceSize) {
    return fail(fmt::format("{}: nonce must be {} bytes, got {}", name, kAeadNonceSize, nonce.size()),
                "bad_nonce_size");
  }
  if (data_size > static_cast<std::size_t>(kMaxChunk) || aad_size > static_cast<std::size_t>(kMaxChunk)) {
    return fail(fmt::format("{}: input too large", name), "input_too_large");
  }
  return {};
}

CipherCtxPtr aead_context(const EVP_CIPHER* cipher, bool encrypt, ByteView key, ByteView nonce) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kAeadNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  return ctx;
}

Result<Bytes> aead_seal(const EVP_CIPHER* cipher, std::string_view name, ByteView key, ByteView nonce,
                        ByteView plaintext, ByteView aad) {
  TAVRIN_RETURN_IF_ERROR(check_aead_inputs(name, key, nonce, plaintext.size(), aad.size()));
  CipherCtxPtr ctx = aead_context(cipher, true, key, nonce);
  if (!ctx) return openssl_fail(fmt::format("{} seal setup", name));
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return openssl_fail(fmt::format("{} associated data", name));
  }
  Bytes out(plaintext.size() + kAeadTagSize);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
      return openssl_fail(fmt::format("{} encrypt", name));
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1 ||
      static_cast<std::size_t>(written + len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + plaintext.size()) != 1) {
    return openssl_fail(fmt::format("{} finish", name));
  }
  return out;
}

Result<SecretBytes> aead_open(const EVP_CIPHER* cipher, std::string_view name, ByteView key, ByteView nonce,
                              ByteView sealed, ByteView aad) {
  TAVRIN_RETURN_IF_ERROR(check_aead_inputs(name, key, nonce, sealed.size(), aad.size()));
  auto auth_failed = [&] {
    ERR_clear_error();
    return fail(fmt::format("{}: authentication failed", name), "aead_auth_failed");
  };
  if (sealed.size() < kAeadTagSize) return auth_failed();
  const std::size_t text_size = sealed.size() - kAeadTagSize;
  CipherCtxPtr ctx = aead_context(cipher, false, key, nonce);
  if (!ctx) return openssl_fail(fmt::format("{} open setup", name));
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return openssl_fail(fmt::format("{} associated data", name));
  }
  SecretBytes out(text_size);
  std::uint8_t scratch[16];
  int written = 0;
  if (text_size > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(text_size)) != 1) {
      return auth_failed();
    }
    written = len;
  }
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(text_size), sealed.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag.data()) != 1) {
    return openssl_fail(fmt::format("{} tag", name));
  }
  // Nothing decrypted leaves this function unless the tag matched; `out` is wiped on the way out.
  if (EVP_DecryptFinal_ex(ctx.get(), text_size > 0 ? out.data() + written : scratch, &len) != 1) {
    return auth_failed();
  }
  return out;
}

bool is_p256(EVP_PKEY* pkey) {
  if (EVP_PKEY_is_a(pkey, "EC") != 1) return false;
  char group[80] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    return false;
  }
  int nid = OBJ_sn2nid(group);
  if (nid == NID_undef) nid = EC_curve_nist2nid(group);
  return nid == NID_X9_62_prime256v1;
}

std::unexpected<Error> key_invalid(std::string_view why) {
  ERR_clear_error();
  return fail(std::string(why), "key_invalid");
}

std::unexpected<Error> signature_invalid() {
  ERR_clear_error();
  return fail("signature does not verify", "signature_invalid");
}

Result<PkeyPtr> load_p256_public_key(ByteView key) {
  if (!key.empty() && key[0] == 0x30) {
    const unsigned char* p = key.data();
    PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(key.size())));
    if (!pkey || p != key.data() + key.size()) return key_invalid("malformed P-256 public key");
    if (!is_p256(pkey.get())) return key_invalid("public key is not a P-256 key");
    return pkey;
  }
  bool sec1 = (key.size() == 65 && key[0] == 0x04) || (key.size() == 33 && (key[0] == 0x02 || key[0] == 0x03));
  if (!sec1) return key_invalid("malformed P-256 public key");
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // The import decodes the point and refuses one that is not on the curve.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return key_invalid("P-256 public key is not a point on the curve");
  }
  return PkeyPtr(raw);
}

}  // namespace crypto_impl
}  // namespace

using namespace crypto_detail;
using namespace crypto_impl;

// ---- Randomness ----

Status fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::size_t chunk = std::min<std::size_t>(out.size(), static_cast<std::size_t>(kMaxChunk));
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) return openssl_fail("random bytes");
    out = out.subspan(chunk);
  }
  return {};
}

Result<Bytes> random_bytes(std::size_t size) {
  Bytes out(size);
  TAVRIN_RETURN_IF_ERROR(fill_random(out));
  return out;
}

std::string random_hex_token(std::size_t byte_count) {
  if (byte_count == 0) return {};
  auto bytes = random_bytes(byte_count);
  if (!bytes) {
    std::fputs("OS randomness unavailable\n", stderr);
    std::abort();
  }
  return hex_encode(*bytes);
}

Result<std::string> random_url_token(std::size_t byte_count) {
  TAVRIN_ASSIGN_OR_RETURN(Bytes raw, random_bytes(byte_count));
  std::string token = base64url_encode(raw);
  wipe_bytes(std::move(raw));
  return token;
}

Result<std::string> new_code_verifier() { return random_url_token(32); }

Result<std::string> random_name(std::size_t length) { return random_name(length, fill_random); }

Result<std::string> random_name(std::size_t length, const RandomFill& fill) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 = 4 x 62: a byte at or above it is drawn again, so that no character is likelier than another.
  constexpr std::uint8_t kFairBelow = 248;
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    Bytes bytes(length - out.size() + 4);
    TAVRIN_RETURN_IF_ERROR(fill(bytes));
    for (std::uint8_t byte : bytes) {
      if (byte >= kFairBelow) continue;
      out.push_back(kAlphabet[byte % kAlphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

Result<SecretBytes> random_secret(std::size_t size) {
  SecretBytes out(size);
  TAVRIN_RETURN_IF_ERROR(fill_random(out.mutable_view()));
  return out;
}

// ---- Hashes ----

Sha256Digest sha256(ByteView data) { return one_shot_digest<32>(EVP_sha256(), data); }
Sha512Digest sha512(ByteView data) { return one_shot_digest<64>(EVP_sha512(), data); }
std::array<std::uint8_t, 64> blake2b512(ByteView data) { return one_shot_digest<64>(EVP_blake2b512(), data); }
std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

std::string pkce_challenge(std::string_view verifier) {
  const Sha256Digest digest = sha256(byte_view(verifier));
  return base64url_encode(ByteView(digest.data(), digest.size()));
}

struct Sha256::State {
  MdCtxPtr ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) crypto_abort("SHA-256 init");
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) {
    crypto_abort("SHA-256 update");
  }
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    crypto_abort("SHA-256 final");
  }
  return out;
}

// ---- HMAC ----

Sha256Digest hmac_sha256(ByteView key, ByteView data) { return one_shot_hmac<32>(HashAlgorithm::sha256, key, data); }
Sha512Digest hmac_sha512(ByteView key, ByteView data) { return one_shot_hmac<64>(HashAlgorithm::sha512, key, data); }

struct Hmac::State {
  MacCtxPtr ctx;
  std::size_t size = 0;
};

Hmac::Hmac(HashAlgorithm algorithm, ByteView key) : state_(std::make_unique<State>()) {
  state_->ctx = new_hmac(algorithm, key);
  state_->size = EVP_MAC_CTX_get_mac_size(state_->ctx.get());
}
Hmac::~Hmac() = default;
Hmac::Hmac(Hmac&&) noexcept = default;
Hmac& Hmac::operator=(Hmac&&) noexcept = default;

std::size_t Hmac::digest_size() const noexcept { return state_->size; }

Hmac& Hmac::update(ByteView data) {
  if (!data.empty() && EVP_MAC_update(state_->ctx.get(), data.data(), data.size()) != 1) crypto_abort("HMAC update");
  return *this;
}

Bytes Hmac::finish() {
  Bytes out(state_->size);
  std::size_t len = 0;
  if (EVP_MAC_final(state_->ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    crypto_abort("HMAC final");
  }
  reset();
  return out;
}

void Hmac::reset() {
  // A null key restarts under the key already set.
  if (EVP_MAC_init(state_->ctx.get(), nullptr, 0, nullptr) != 1) crypto_abort("HMAC reset");
}

// ---- AEAD ----

Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView associated_data) {
  return aead_seal(EVP_aes_256_gcm(), "AES-256-GCM", key, nonce, plaintext, associated_data);
}
Result<SecretBytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed, ByteView associated_data) {
  return aead_open(EVP_aes_256_gcm(), "AES-256-GCM", key, nonce, sealed, associated_data);
}
Result<Bytes> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView associated_data) {
  return aead_seal(EVP_chacha20_poly1305(), "ChaCha20-Poly1305", key, nonce, plaintext, associated_data);
}
Result<SecretBytes> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView sealed,
                                          ByteView associated_data) {
  return aead_open(EVP_chacha20_poly1305(), "ChaCha20-Poly1305", key, nonce, sealed, associated_data);
}

// ---- Key derivation ----

Result<SecretBytes> pbkdf2(HashAlgorithm algorithm, ByteView password, ByteView salt, std::uint32_t iterations,
                           std::size_t key_size) {
  if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX)) {
    return fail(fmt::format("PBKDF2: iteration count {} out of range", iterations), "invalid_argument");
  }
  if (key_size == 0 || key_size > static_cast<std::size_t>(kMaxChunk) ||
      password.size() > static_cast<std::size_t>(kMaxChunk) || salt.size() > static_cast<std::size_t>(kMaxChunk)) {
    return fail("PBKDF2: size out of range", "invalid_argument");
  }
  SecretBytes out(key_size);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ptr(password)), static_cast<int>(password.size()), ptr(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), md_for(algorithm),
                        static_cast<int>(key_size), out.data()) != 1) {
    return openssl_fail("PBKDF2");
  }
  return out;
}

// ---- ECDSA P-256 ----

struct EcdsaP256Key::State {
  PkeyPtr pkey;
};

EcdsaP256Key::EcdsaP256Key(std::unique_ptr<State> state) : state_(std::move(state)) {
  // Public points are always exported uncompressed, whatever form an imported key carried.
  EVP_PKEY_set_utf8_string_param(state_->pkey.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
  ERR_clear_error();
}
EcdsaP256Key::~EcdsaP256Key() = default;
EcdsaP256Key::EcdsaP256Key(EcdsaP256Key&&) noexcept = default;
EcdsaP256Key& EcdsaP256Key::operator=(EcdsaP256Key&&) noexcept = default;

Result<EcdsaP256Key> EcdsaP256Key::generate() {
  PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) return openssl_fail("generate P-256 key");
  auto state = std::make_unique<State>();
  state->pkey = std::move(pkey);
  return EcdsaP256Key(std::move(state));
}

Result<EcdsaP256Key> EcdsaP256Key::from_pkcs8_der(ByteView der) {
  const unsigned char* p = der.data();
  Pkcs8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!p8 || p != der.data() + der.size()) return key_invalid("malformed PKCS#8 private key");
  PkeyPtr pkey(EVP_PKCS82PKEY(p8.get()));
  if (!pkey) return key_invalid("malformed PKCS#8 private key");
  if (!is_p256(pkey.get())) return key_invalid("private key is not a P-256 key");
  // The document may carry a public point of its own, which the library takes as given: one that is not
  // the scalar's would have every signature refused by whoever checks it against that point.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    ERR_clear_error();
    return key_invalid("the public key of the PKCS#8 document is not the private key's");
  }
  auto state = std::make_unique<State>();
  state->pkey = std::move(pkey);
  return EcdsaP256Key(std::move(state));
}

Result<SecretBytes> EcdsaP256Key::to_pkcs8_der() const {
  Pkcs8Ptr p8(EVP_PKEY2PKCS8(state_->pkey.get()));
  if (!p8) return openssl_fail("export P-256 key");
  unsigned char* buf = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &buf);
  if (len <= 0) return openssl_fail("export P-256 key");
  SecretBytes out(ByteView(buf, static_cast<std::size_t>(len)));
  OPENSSL_clear_free(buf, static_cast<std::size_t>(len));
  return out;
}

Result<Bytes> EcdsaP256Key::public_key_point() const {
  Bytes out(65);
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(state_->pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) !=
          1 ||
      len != 65 || out[0] != 0x04) {
    return openssl_fail("export P-256 public key");
  }
  return out;
}

Result<Bytes> EcdsaP256Key::public_key_spki_der() const {
  unsigned char* buf = nullptr;
  int len = i2d_PUBKEY(state_->pkey.get(), &buf);
  if (len <= 0) return openssl_fail("export P-256 public key");
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

Result<EcdsaP256Signature> EcdsaP256Key::sign(ByteView message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Bytes der(static_cast<std::size_t>(EVP_PKEY_get_size(state_->pkey.get())));
  std::size_t der_len = der.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, state_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), der.data(), &der_len, ptr(message), message.size()) != 1) {
    return openssl_fail("ECDSA sign");
  }
  const unsigned char* p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return openssl_fail("ECDSA signature decode");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  EcdsaP256Signature out{};
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    return openssl_fail("ECDSA signature encode");
  }
  return out;
}

Status ecdsa_p256_verify(ByteView public_key, ByteView message, ByteView signature) {
  TAVRIN_ASSIGN_OR_RETURN(PkeyPtr pkey, load_p256_public_key(public_key));
  if (signature.size() != 64) return signature_invalid();
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return openssl_fail("ECDSA signature decode");
  }
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return openssl_fail("ECDSA signature encode");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  int rc = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1
               ? EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len), ptr(message), message.size())
               : -1;
  OPENSSL_free(der);
  if (rc != 1) return signature_invalid();
  return {};
}

Status ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32) return key_invalid("Ed25519 public key must be 32 bytes");
  if (signature.size() != 64) return signature_invalid();
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pkey) return key_invalid("malformed Ed25519 public key");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return openssl_fail("Ed25519 verify setup");
  }
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message), message.size()) != 1) {
    return signature_invalid();
  }
  return {};
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavrin
