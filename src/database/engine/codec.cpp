#include "database/engine/codec.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "core/encoding.hpp"
#include "database/engine/internal.hpp"
#include "database/engine/page_lanes.hpp"

namespace tavrin::database::engine {

namespace codec_detail {

constexpr std::uint8_t kSaltMask = 0x3a;
constexpr std::uint32_t kFastKdfIterations = 2;
constexpr char kSqliteMagic[] = "SQLite format 3";  // 15 characters + the terminating zero = 16 bytes

const char* md_name(HashAlgorithm digest) {
  switch (digest) {
    case HashAlgorithm::sha1: return "SHA1";
    case HashAlgorithm::sha256: return "SHA256";
    case HashAlgorithm::sha512: return "SHA512";
  }
  return "SHA512";
}

// The key bytes (and salt) of x'<64 or 96 hex>'; nothing for any other text, which is a passphrase.
std::optional<SecretBytes> raw_key_bytes(std::string_view text) {
  if (text.size() < 3 || (text[0] != 'x' && text[0] != 'X') || text[1] != '\'' || text.back() != '\'') return {};
  std::string_view hex = text.substr(2, text.size() - 3);
  if (hex.size() != 2 * kKeySize && hex.size() != 2 * (kKeySize + kSaltSize)) return {};
  auto bytes = hex_decode(hex);
  if (!bytes) return {};
  return SecretBytes(std::move(*bytes));
}

bool all_zero(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

// Fetched once: implicit fetches by name on every page would dominate the cost of small pages.
struct Algorithms {
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
};

const Algorithms& algorithms() {
  static const Algorithms instance;
  return instance;
}

}  // namespace codec_detail

using namespace codec_detail;

CipherSettings CipherSettings::for_compatibility(int version) {
  CipherSettings settings;
  if (version == 4) return settings;
  if (version == 3) {
    settings.compatibility = 3;
    settings.page_size = 1024;
    settings.kdf_iter = 64000;
    settings.hmac = HashAlgorithm::sha1;
    settings.kdf = HashAlgorithm::sha1;
    return settings;
  }
  settings.compatibility = 0;
  return settings;
}

int CipherSettings::mac_size() const noexcept {
  switch (hmac) {
    case HashAlgorithm::sha1: return 20;
    case HashAlgorithm::sha256: return 32;
    case HashAlgorithm::sha512: return 64;
  }
  return 64;
}

int CipherSettings::reserve() const noexcept {
  int needed = static_cast<int>(kIvSize) + mac_size();
  return (needed + 15) / 16 * 16;
}

namespace codec_detail {

// Each digest's names in the cipher pragmas: one table, so that a name read back is the name written.
struct DigestNames {
  HashAlgorithm digest;
  const char* hmac;
  const char* kdf;
};

constexpr DigestNames kDigestNames[] = {
    {HashAlgorithm::sha1, "HMAC_SHA1", "PBKDF2_HMAC_SHA1"},
    {HashAlgorithm::sha256, "HMAC_SHA256", "PBKDF2_HMAC_SHA256"},
    {HashAlgorithm::sha512, "HMAC_SHA512", "PBKDF2_HMAC_SHA512"},
};

using NameColumn = const char* DigestNames::*;

bool same_name(std::string_view name, const char* candidate) {
  return name.size() == std::strlen(candidate) &&
         sqlite3_strnicmp(name.data(), candidate, static_cast<int>(name.size())) == 0;
}

bool parse_digest_name(std::string_view name, NameColumn column, HashAlgorithm& out) {
  for (const DigestNames& names : kDigestNames) {
    if (same_name(name, names.*column)) {
      out = names.digest;
      return true;
    }
  }
  return false;
}

// A value outside the enum reads as SHA-512, the default digest.
const char* digest_name(HashAlgorithm digest, NameColumn column) {
  for (const DigestNames& names : kDigestNames) {
    if (names.digest == digest) return names.*column;
  }
  return kDigestNames[std::size(kDigestNames) - 1].*column;
}

}  // namespace codec_detail

bool parse_hmac_name(std::string_view name, HashAlgorithm& out) {
  return parse_digest_name(name, &DigestNames::hmac, out);
}

bool parse_kdf_name(std::string_view name, HashAlgorithm& out) {
  return parse_digest_name(name, &DigestNames::kdf, out);
}

const char* hmac_name(HashAlgorithm digest) { return digest_name(digest, &DigestNames::hmac); }

const char* kdf_name(HashAlgorithm digest) { return digest_name(digest, &DigestNames::kdf); }

namespace codec_detail {

// HMAC-SHA512 with the key's padded blocks hashed once per key: a page then costs only its own blocks.
// The generic MAC interface copies, wipes and frees two digest contexts on every page, which cost about
// a quarter as much again as the hashing itself. The digest's own block functions are the ones it uses.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct KeyedSha512 {
  SHA512_CTX inner{};
  SHA512_CTX outer{};
  // The same two states as bare words, for the side-by-side pages.
  Sha512Pads pads{};
  bool keyed = false;

  void set_key(const std::uint8_t* key, std::size_t size) {
    std::uint8_t pad[SHA512_CBLOCK] = {};
    std::uint8_t digest[SHA512_DIGEST_LENGTH];
    keyed = false;
    if (size > sizeof pad) {
      SHA512(key, size, digest);
      std::memcpy(pad, digest, sizeof digest);
    } else {
      std::memcpy(pad, key, size);
    }
    for (auto& b : pad) b ^= 0x36;
    keyed = SHA512_Init(&inner) == 1 && SHA512_Update(&inner, pad, sizeof pad) == 1;
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    keyed = keyed && SHA512_Init(&outer) == 1 && SHA512_Update(&outer, pad, sizeof pad) == 1;
    std::memcpy(pads.inner, inner.h, sizeof pads.inner);
    std::memcpy(pads.outer, outer.h, sizeof pads.outer);
    wipe(pad, sizeof pad);
    wipe(digest, sizeof digest);
  }

  // The MAC of `a` then `b`, into `out` (64 bytes).
  bool mac(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size,
           std::uint8_t* out) const {
    SHA512_CTX c = inner;
    std::uint8_t digest[SHA512_DIGEST_LENGTH];
    bool ok = SHA512_Update(&c, a, a_size) == 1 && SHA512_Update(&c, b, b_size) == 1 && SHA512_Final(digest, &c) == 1;
    c = outer;
    ok = ok && SHA512_Update(&c, digest, sizeof digest) == 1 && SHA512_Final(out, &c) == 1;
    wipe(&c, sizeof c);
    wipe(digest, sizeof digest);
    return ok;
  }

  void clear() {
    wipe(&inner, sizeof inner);
    wipe(&outer, sizeof outer);
    wipe(&pads, sizeof pads);
    keyed = false;
  }
};
#pragma GCC diagnostic pop

}  // namespace codec_detail

// Contexts are kept per codec and re-initialised per page with the key schedule kept: this is the
// hot path of every read and write, and the core crypto helpers set a context up per call.
struct PageCodec::Crypto {
  EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
  EVP_MAC_CTX* mac = nullptr;
  // The AES-256 encryption rounds' keys, for the side-by-side chains; set only where the processor has
  // AES instructions.
  alignas(16) std::uint8_t schedule[15 * 16] = {};
  bool has_schedule = false;
  // Keyed when the MAC is HMAC-SHA512; other digests go through `mac`.
  KeyedSha512 sha512;

  Crypto() {
    if (algorithms().hmac != nullptr) mac = EVP_MAC_CTX_new(algorithms().hmac);
  }
  ~Crypto() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
    EVP_MAC_CTX_free(mac);
    OPENSSL_cleanse(schedule, sizeof schedule);
    sha512.clear();
  }
  bool valid() const { return encrypt && decrypt && mac && algorithms().aes; }
};

// The block lives in a mapping of its own that a forked child sees zeroed, counter included, so a child
// never hands out the bytes its parent already used; where that cannot be had, every draw goes to OpenSSL.
struct PageCodec::RandomPool {
  struct Block {
    std::uint32_t left;  // unused bytes at the end of `bytes`
    std::uint8_t bytes[4096 - sizeof(std::uint32_t)];
  };
  Block* block = nullptr;

  RandomPool() {
    void* mapped = ::mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    if (::madvise(mapped, sizeof(Block), MADV_WIPEONFORK) != 0 || ::madvise(mapped, sizeof(Block), MADV_DONTDUMP) != 0) {
      ::munmap(mapped, sizeof(Block));
      return;
    }
    block = static_cast<Block*>(mapped);
  }
  ~RandomPool() {
    if (block == nullptr) return;
    OPENSSL_cleanse(block, sizeof(Block));
    ::munmap(block, sizeof(Block));
  }
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;

  bool draw(std::uint8_t* out, std::size_t n) {
    if (block == nullptr || n > sizeof block->bytes) return RAND_bytes(out, static_cast<int>(n)) == 1;
    if (block->left < n) {
      if (RAND_bytes(block->bytes, sizeof block->bytes) != 1) return false;
      block->left = sizeof block->bytes;
    }
    std::uint8_t* from = block->bytes + (sizeof block->bytes - block->left);
    std::memcpy(out, from, n);
    OPENSSL_cleanse(from, n);  // each byte is handed out once
    block->left -= static_cast<std::uint32_t>(n);
    return true;
  }
};

namespace codec_detail {

#if defined(__x86_64__)

bool hardware_aes() {
  static const bool supported = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
  return supported;
}

// Each 32-bit word of `key` xored with all the words before it, then with `word` (FIPS 197's step from
// one round key to the next). In scalar code: it runs once per key, and the vector byte shifts need
// constants that unoptimised builds do not fold.
__attribute__((target("aes,sse4.1"))) __m128i expand_step(__m128i key, std::uint32_t word) {
  alignas(16) std::uint32_t w[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(w), key);
  w[1] ^= w[0];
  w[2] ^= w[1];
  w[3] ^= w[2];
  for (std::uint32_t& x : w) x ^= word;
  const __m128i out = _mm_load_si128(reinterpret_cast<const __m128i*>(w));
  OPENSSL_cleanse(w, sizeof w);
  return out;
}

__attribute__((target("aes,sse4.1"))) std::uint32_t lane(__m128i value, int index) {
  alignas(16) std::uint32_t w[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(w), value);
  const std::uint32_t out = w[index];
  OPENSSL_cleanse(w, sizeof w);
  return out;
}

__attribute__((target("aes,sse4.1"))) __m128i expand_first(__m128i key, __m128i assist) {
  return expand_step(key, lane(assist, 3));
}

__attribute__((target("aes,sse4.1"))) __m128i expand_second(__m128i first, __m128i key) {
  return expand_step(key, lane(_mm_aeskeygenassist_si128(first, 0x00), 2));
}

// The 15 round keys of AES-256 encryption (FIPS 197's key expansion).
__attribute__((target("aes,sse4.1"))) void expand_aes256(const std::uint8_t* key, std::uint8_t* schedule) {
  auto* out = reinterpret_cast<__m128i*>(schedule);
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  out[0] = a;
  out[1] = b;
#define TAVRIN_AES256_STEP(i, rcon)                                  \
  a = expand_first(a, _mm_aeskeygenassist_si128(b, rcon));           \
  _mm_store_si128(&out[i], a);                                       \
  if ((i) + 1 < 15) {                                                \
    b = expand_second(a, b);                                         \
    _mm_store_si128(&out[(i) + 1], b);                               \
  }
  TAVRIN_AES256_STEP(2, 0x01)
  TAVRIN_AES256_STEP(4, 0x02)
  TAVRIN_AES256_STEP(6, 0x04)
  TAVRIN_AES256_STEP(8, 0x08)
  TAVRIN_AES256_STEP(10, 0x10)
  TAVRIN_AES256_STEP(12, 0x20)
  TAVRIN_AES256_STEP(14, 0x40)
#undef TAVRIN_AES256_STEP
  a = b = _mm_setzero_si128();
}

// CBC encryption of `Lanes` inputs of `blocks` 16-byte blocks each, every lane with its own IV; the
// lanes' rounds interleave, so the processor works on all of them at once.
template <int Lanes>
__attribute__((target("aes,sse4.1"))) void cbc_encrypt_lanes(const std::uint8_t* schedule, const std::uint8_t* const* in,
                                                              std::uint8_t* const* out, const std::uint8_t* const* iv,
                                                              int blocks) {
  const auto* k = reinterpret_cast<const __m128i*>(schedule);
  __m128i keys[15];
  for (int r = 0; r < 15; ++r) keys[r] = _mm_load_si128(&k[r]);
  __m128i chain[Lanes];
  for (int l = 0; l < Lanes; ++l) chain[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv[l]));
  for (int b = 0; b < blocks; ++b) {
    __m128i x[Lanes];
    for (int l = 0; l < Lanes; ++l) {
      x[l] = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in[l] + 16 * b)), chain[l]),
                           keys[0]);
    }
    for (int r = 1; r < 14; ++r) {
      for (int l = 0; l < Lanes; ++l) x[l] = _mm_aesenc_si128(x[l], keys[r]);
    }
    for (int l = 0; l < Lanes; ++l) {
      chain[l] = _mm_aesenclast_si128(x[l], keys[14]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[l] + 16 * b), chain[l]);
    }
  }
  for (int r = 0; r < 15; ++r) keys[r] = _mm_setzero_si128();
}

#else

bool hardware_aes() { return false; }
void expand_aes256(const std::uint8_t*, std::uint8_t*) {}
template <int Lanes>
void cbc_encrypt_lanes(const std::uint8_t*, const std::uint8_t* const*, std::uint8_t* const*, const std::uint8_t* const*,
                       int) {}

#endif

}  // namespace codec_detail

CodecInstructions CodecInstructions::of_this_processor() noexcept {
  const bool aes = codec_detail::hardware_aes();
  return {.aes = aes, .page_lanes = aes && page_lanes_available()};
}

PageCodec::PageCodec(CodecInstructions instructions)
    : crypto_(std::make_unique<Crypto>()), random_(std::make_unique<RandomPool>()) {
  const CodecInstructions processor = CodecInstructions::of_this_processor();
  instructions_ = {.aes = instructions.aes && processor.aes,
                   .page_lanes = instructions.page_lanes && processor.page_lanes};
}

PageCodec::~PageCodec() {
  forget_keys();
  OPENSSL_cleanse(given_salt_.data(), given_salt_.size());
}

bool PageCodec::set_settings(const CipherSettings& settings) {
  if (in_use_) return false;
  settings_ = settings;
  forget_keys();
  return true;
}

PageCodec::KeyChange PageCodec::set_key(std::string_view text) {
  KeyKind kind = KeyKind::none;
  SecretBytes material;
  std::array<std::uint8_t, kSaltSize> salt{};
  if (auto raw = raw_key_bytes(text)) {
    kind = raw->size() == kKeySize ? KeyKind::raw : KeyKind::raw_with_salt;
    material = SecretBytes(raw->view().first(kKeySize));
    if (kind == KeyKind::raw_with_salt) std::memcpy(salt.data(), raw->data() + kKeySize, kSaltSize);
  } else if (!text.empty()) {
    kind = KeyKind::passphrase;
    material = SecretBytes::from_string(text);
  }

  const bool same = kind == key_kind_ && constant_time_equal(material, key_material_) &&
                    (kind != KeyKind::raw_with_salt || constant_time_equal(salt, given_salt_));
  KeyChange change = KeyChange::set;
  if (same) {
    change = KeyChange::unchanged;
  } else if (in_use_) {
    change = KeyChange::refused;
  } else {
    forget_keys();
    key_kind_ = kind;
    key_material_ = std::move(material);
    given_salt_ = salt;
  }
  OPENSSL_cleanse(salt.data(), salt.size());
  return change;
}

bool PageCodec::set_hex_key(std::string_view hex) {
  if (hex.size() != 2 * kKeySize && hex.size() != 2 * (kKeySize + kSaltSize)) return false;
  SecretBytes text = SecretBytes::from_string("x'" + std::string(hex.size() + 1, '\''));
  std::memcpy(text.data() + 2, hex.data(), hex.size());
  if (!raw_key_bytes(text.as_string_view())) return false;
  return set_key(text.as_string_view()) != KeyChange::refused;
}

void PageCodec::forget_keys() {
  derived_ = false;
  salt_provisional_ = false;
  // The MAC context holds the key schedule; a fresh one drops it.
  crypto_ = std::make_unique<Crypto>();
  OPENSSL_cleanse(salt_.data(), salt_.size());
}

int PageCodec::ensure_keys(sqlite3_file* database) {
  if (derived_) return SQLITE_OK;
  if (key_kind_ == KeyKind::none) return SQLITE_MISUSE;
  if (key_kind_ == KeyKind::raw_with_salt) {
    salt_ = given_salt_;
    salt_provisional_ = false;
  } else {
    sqlite3_int64 size = 0;
    int rc = database->pMethods->xFileSize(database, &size);
    if (rc != SQLITE_OK) return rc;
    if (size >= static_cast<sqlite3_int64>(kSaltSize)) {
      rc = database->pMethods->xRead(database, salt_.data(), kSaltSize, 0);
      if (rc != SQLITE_OK) return rc;
      salt_provisional_ = false;
    } else {
      if (RAND_bytes(salt_.data(), kSaltSize) != 1) return SQLITE_IOERR;
      salt_provisional_ = true;
    }
  }
  return derive() ? SQLITE_OK : SQLITE_IOERR;
}

bool PageCodec::derive() {
  if (!crypto_->valid()) return false;
  // Passphrases run the slow KDF; raw keys are the encryption key themselves.
  Result<SecretBytes> enc_key =
      key_kind_ == KeyKind::passphrase
          ? pbkdf2(settings_.kdf, key_material_, salt_, static_cast<std::uint32_t>(settings_.kdf_iter), kKeySize)
          : Result<SecretBytes>(key_material_.clone());
  if (!enc_key) return false;
  std::array<std::uint8_t, kSaltSize> mac_salt = salt_;
  for (auto& b : mac_salt) b ^= kSaltMask;
  Result<SecretBytes> mac_key = pbkdf2(settings_.kdf, *enc_key, mac_salt, kFastKdfIterations, kKeySize);
  OPENSSL_cleanse(mac_salt.data(), mac_salt.size());

  bool ok = mac_key.has_value();
  if (ok) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(md_name(settings_.hmac)), 0),
        OSSL_PARAM_construct_end()};
    ok = EVP_EncryptInit_ex2(crypto_->encrypt, algorithms().aes, enc_key->data(), nullptr, nullptr) == 1 &&
         EVP_DecryptInit_ex2(crypto_->decrypt, algorithms().aes, enc_key->data(), nullptr, nullptr) == 1 &&
         EVP_MAC_init(crypto_->mac, mac_key->data(), kKeySize, params) == 1;
    crypto_->has_schedule = false;
    crypto_->sha512.clear();
    if (ok && settings_.hmac == HashAlgorithm::sha512) crypto_->sha512.set_key(mac_key->data(), kKeySize);
    if (ok && instructions_.aes) {
      expand_aes256(enc_key->data(), crypto_->schedule);
      crypto_->has_schedule = true;
    }
  }
  derived_ = ok;
  ++key_generation_;
  return ok;
}

bool PageCodec::page_mac(const std::uint8_t* data, std::size_t size, const std::uint8_t (&le_pgno)[4],
                         std::uint8_t* out, std::size_t& out_size) {
  if (crypto_->sha512.keyed) {
    out_size = SHA512_DIGEST_LENGTH;
    return crypto_->sha512.mac(data, size, le_pgno, sizeof le_pgno, out);
  }
  return EVP_MAC_init(crypto_->mac, nullptr, 0, nullptr) == 1 && EVP_MAC_update(crypto_->mac, data, size) == 1 &&
         EVP_MAC_update(crypto_->mac, le_pgno, sizeof le_pgno) == 1 &&
         EVP_MAC_final(crypto_->mac, out, &out_size, EVP_MAX_MD_SIZE) == 1;
}

bool PageCodec::authenticate(std::uint32_t pgno, const std::uint8_t* stored) {
  const int page = settings_.page_size;
  const int reserve = settings_.reserve();
  const int offset = pgno == 1 ? static_cast<int>(kSaltSize) : 0;
  const std::size_t mac_size = static_cast<std::size_t>(settings_.mac_size());
  const std::uint8_t le_pgno[4] = {static_cast<std::uint8_t>(pgno), static_cast<std::uint8_t>(pgno >> 8),
                                   static_cast<std::uint8_t>(pgno >> 16), static_cast<std::uint8_t>(pgno >> 24)};
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  std::size_t mac_len = 0;
  // Ciphertext and IV lie side by side, so one update covers both.
  const bool ok = page_mac(stored + offset, static_cast<std::size_t>(page - reserve - offset) + kIvSize, le_pgno, mac,
                           mac_len) &&
                  mac_len == mac_size;
  bool equal = ok && CRYPTO_memcmp(mac, stored + page - reserve + kIvSize, mac_size) == 0;
  OPENSSL_cleanse(mac, sizeof mac);
  return equal;
}

PageCheck PageCodec::decode(std::uint32_t pgno, const std::uint8_t* stored, std::uint8_t* plain) {
  const int page = settings_.page_size;
  const int reserve = settings_.reserve();
  // A zero reserve cannot come from an encrypted page: check it first to skip the full scan.
  if (all_zero(stored + page - reserve, static_cast<std::size_t>(reserve)) &&
      all_zero(stored, static_cast<std::size_t>(page))) {
    std::memset(plain, 0, static_cast<std::size_t>(page));
    return PageCheck::empty;
  }
  if (pgno == 1 && salt_provisional_ && std::memcmp(stored, salt_.data(), kSaltSize) != 0) {
    // Another connection created the file first; its salt is the file's.
    std::memcpy(salt_.data(), stored, kSaltSize);
    if (!derive()) {
      std::memset(plain, 0, static_cast<std::size_t>(page));
      return PageCheck::failed;
    }
  }
  if (!authenticate(pgno, stored)) {
    std::memset(plain, 0, static_cast<std::size_t>(page));
    return PageCheck::failed;
  }
  const int offset = pgno == 1 ? static_cast<int>(kSaltSize) : 0;
  const int length = page - reserve - offset;
  int out_len = 0;
  int final_len = 0;
  bool ok = EVP_DecryptInit_ex2(crypto_->decrypt, nullptr, nullptr, stored + page - reserve, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(crypto_->decrypt, 0) == 1 &&
            EVP_DecryptUpdate(crypto_->decrypt, plain + offset, &out_len, stored + offset, length) == 1 &&
            EVP_DecryptFinal_ex(crypto_->decrypt, plain + offset + out_len, &final_len) == 1 &&
            out_len + final_len == length;
  if (!ok) {
    std::memset(plain, 0, static_cast<std::size_t>(page));
    return PageCheck::failed;
  }
  if (pgno == 1) std::memcpy(plain, kSqliteMagic, kSaltSize);
  std::memcpy(plain + page - reserve, stored + page - reserve, static_cast<std::size_t>(reserve));
  if (pgno == 1) salt_provisional_ = false;
  in_use_ = true;
  return PageCheck::ok;
}

bool PageCodec::draw_reserve(std::uint8_t* stored) {
  const int page = settings_.page_size;
  const int reserve = settings_.reserve();
  // The whole reserve gets random bytes; IV and MAC then take their places in it.
  return random_->draw(stored + page - reserve, static_cast<std::size_t>(reserve));
}

bool PageCodec::seal(std::uint32_t pgno, std::uint8_t* stored) {
  const int page = settings_.page_size;
  const int reserve = settings_.reserve();
  const int offset = pgno == 1 ? static_cast<int>(kSaltSize) : 0;
  const int length = page - reserve - offset;
  if (pgno == 1) std::memcpy(stored, salt_.data(), kSaltSize);
  const std::uint8_t le_pgno[4] = {static_cast<std::uint8_t>(pgno), static_cast<std::uint8_t>(pgno >> 8),
                                   static_cast<std::uint8_t>(pgno >> 16), static_cast<std::uint8_t>(pgno >> 24)};
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  std::size_t mac_len = 0;
  const bool ok = page_mac(stored + offset, static_cast<std::size_t>(length) + kIvSize, le_pgno, mac, mac_len) &&
                  mac_len == static_cast<std::size_t>(settings_.mac_size());
  if (ok) std::memcpy(stored + page - reserve + kIvSize, mac, mac_len);
  OPENSSL_cleanse(mac, sizeof mac);
  if (ok) in_use_ = true;
  return ok;
}

bool PageCodec::encode(std::uint32_t pgno, const std::uint8_t* plain, std::uint8_t* stored) {
  const int page = settings_.page_size;
  const int reserve = settings_.reserve();
  const int offset = pgno == 1 ? static_cast<int>(kSaltSize) : 0;
  const int length = page - reserve - offset;
  if (!draw_reserve(stored)) return false;
  int out_len = 0;
  int final_len = 0;
  bool ok = EVP_EncryptInit_ex2(crypto_->encrypt, nullptr, nullptr, stored + page - reserve, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(crypto_->encrypt, 0) == 1 &&
            EVP_EncryptUpdate(crypto_->encrypt, stored + offset, &out_len, plain + offset, length) == 1 &&
            EVP_EncryptFinal_ex(crypto_->encrypt, stored + offset + out_len, &final_len) == 1 &&
            out_len + final_len == length;
  return ok && seal(pgno, stored);
}

bool PageCodec::encode_pages(std::span<const PageJob> pages) {
  const int page = settings_.page_size;
  const int reserve = settings_.reserve();
  const int length = page - reserve;
  // Page 1 (its encrypted part is shorter), a lone page, or no AES instructions: one page at a time.
  constexpr int kLanes = 4;
  static_assert(kLanes == kPageLanes);
  const PageJob* group[kLanes];
  int grouped = 0;
  auto run_group = [&]() -> bool {
    if (grouped == 1) {
      const bool ok = encode(group[0]->pgno, group[0]->plain, group[0]->stored);
      grouped = 0;
      return ok;
    }
    const std::uint8_t* in[kLanes];
    std::uint8_t* out[kLanes];
    const std::uint8_t* iv[kLanes];
    for (int l = 0; l < grouped; ++l) {
      if (!draw_reserve(group[l]->stored)) return false;
      in[l] = group[l]->plain;
      out[l] = group[l]->stored;
      iv[l] = group[l]->stored + length;
    }
    const int blocks = length / 16;
    // With AVX-512, the pages' MACs run side by side too, and hide the chains' waits.
    if (crypto_->sha512.keyed && instructions_.page_lanes) {
      std::uint8_t le_pgno[kLanes][4];
      std::uint8_t* mac[kLanes];
      for (int l = 0; l < grouped; ++l) {
        const std::uint32_t pgno = group[l]->pgno;
        for (int b = 0; b < 4; ++b) le_pgno[l][b] = static_cast<std::uint8_t>(pgno >> (8 * b));
        mac[l] = group[l]->stored + length + kIvSize;
      }
      seal_page_lanes({crypto_->schedule, &crypto_->sha512.pads, in, out, le_pgno, mac, grouped, blocks});
      in_use_ = true;
      grouped = 0;
      return true;
    }
    switch (grouped) {
      case 2: cbc_encrypt_lanes<2>(crypto_->schedule, in, out, iv, blocks); break;
      case 3: cbc_encrypt_lanes<3>(crypto_->schedule, in, out, iv, blocks); break;
      default: cbc_encrypt_lanes<4>(crypto_->schedule, in, out, iv, blocks); break;
    }
    for (int l = 0; l < grouped; ++l) {
      if (!seal(group[l]->pgno, group[l]->stored)) return false;
    }
    grouped = 0;
    return true;
  };
  for (const PageJob& job : pages) {
    if (job.pgno == 1 || !crypto_->has_schedule || length % 16 != 0) {
      if (!encode(job.pgno, job.plain, job.stored)) return false;
      continue;
    }
    group[grouped++] = &job;
    if (grouped == kLanes && !run_group()) return false;
  }
  return grouped == 0 || run_group();
}

}  // namespace tavrin::database::engine
