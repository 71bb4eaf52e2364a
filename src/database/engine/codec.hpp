// The page codec: SQLCipher's page format (AES-256-CBC per page, an HMAC over ciphertext, IV and page
// number, the salt in the clear at the start of page 1) under one key and one parameter set.
// One codec belongs to one main database file; its journal and WAL borrow it on the same thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/crypto.hpp"
#include "core/wire/secret_bytes.hpp"

struct sqlite3_file;

namespace tavrin::database::engine {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kIvSize = 16;
inline constexpr std::size_t kKeySize = 32;

struct CipherSettings {
  int compatibility = 4;
  int page_size = 4096;
  int kdf_iter = 256000;
  HashAlgorithm hmac = HashAlgorithm::sha512;
  HashAlgorithm kdf = HashAlgorithm::sha512;

  // The defaults of SQLCipher 3 or 4; `compatibility` is 0 for any other version.
  static CipherSettings for_compatibility(int version);

  int mac_size() const noexcept;
  // IV and MAC, rounded up to the AES block.
  int reserve() const noexcept;
};

// "HMAC_SHA512" / "PBKDF2_HMAC_SHA512" and back; false for an unknown name.
bool parse_hmac_name(std::string_view name, HashAlgorithm& out);
bool parse_kdf_name(std::string_view name, HashAlgorithm& out);
const char* hmac_name(HashAlgorithm digest);
const char* kdf_name(HashAlgorithm digest);

// The processor's instructions a codec may use beyond OpenSSL's own. A codec takes only what the
// processor has; one given less takes the path a processor without them takes.
struct CodecInstructions {
  bool aes = false;         // AES and SSE4.1: several pages' CBC chains side by side
  bool page_lanes = false;  // AVX-512 with AES: their HMAC-SHA512s side by side too

  static CodecInstructions of_this_processor() noexcept;
};

enum class PageCheck {
  ok,      // authenticated and decrypted
  empty,   // a stored page of zeros (never written); reads as zeros
  failed,  // did not authenticate; the output holds zeros
};

class PageCodec {
 public:
  explicit PageCodec(CodecInstructions instructions = CodecInstructions::of_this_processor());
  ~PageCodec();
  PageCodec(const PageCodec&) = delete;
  PageCodec& operator=(const PageCodec&) = delete;

  const CipherSettings& settings() const noexcept { return settings_; }
  int page_size() const noexcept { return settings_.page_size; }
  int reserve() const noexcept { return settings_.reserve(); }

  // Settings and keys may change until a page has been authenticated or written under them: after
  // that, SQLite's cache holds pages of this key.
  bool in_use() const noexcept { return in_use_; }
  bool set_settings(const CipherSettings& settings);

  enum class KeyChange { set, unchanged, refused };
  // `text` as `PRAGMA key` takes it: x'<64 hex>' (raw key), x'<96 hex>' (raw key and salt), or a
  // passphrase. An empty text removes the key.
  KeyChange set_key(std::string_view text);
  // 64 or 96 bare hex digits (the `hexkey` URI parameter); false when malformed.
  bool set_hex_key(std::string_view hex);
  bool has_key() const noexcept { return key_kind_ != KeyKind::none; }

  // Derives the keys unless that is done, taking the salt from `database` (its first 16 bytes) when
  // the key does not carry one. Returns an SQLite result code.
  int ensure_keys(sqlite3_file* database);
  bool keys_ready() const noexcept { return derived_; }
  // Counts the derivations: a stored page encoded under one generation reads only under the same one.
  std::uint64_t key_generation() const noexcept { return key_generation_; }
  const std::array<std::uint8_t, kSaltSize>& salt() const noexcept { return salt_; }

  // `stored` and `plain` are page_size() bytes each and must not overlap; `pgno` counts from 1.
  PageCheck decode(std::uint32_t pgno, const std::uint8_t* stored, std::uint8_t* plain);
  // As decode, except that `stored` may also be `plain` itself: a page is encrypted in place. Returns
  // false when no random IV could be drawn.
  bool encode(std::uint32_t pgno, const std::uint8_t* plain, std::uint8_t* stored);
  // One page of `encode_pages`.
  struct PageJob {
    std::uint32_t pgno;
    const std::uint8_t* plain;
    std::uint8_t* stored;
  };
  // encode for several pages at once, each as `encode` makes it: where the processor has AES
  // instructions, the pages' CBC chains run side by side, since one chain alone waits on each round;
  // with AVX-512 as well, so do their HMAC-SHA512s, between whose rounds the chains advance.
  bool encode_pages(std::span<const PageJob> pages);
  // Called once page 1 has reached the file (database or WAL): the salt is now the file's.
  void page1_written() noexcept { salt_provisional_ = false; }

 private:
  enum class KeyKind : std::uint8_t { none, raw, raw_with_salt, passphrase };
  struct Crypto;

  bool derive();
  void forget_keys();
  // The MAC of a page's authenticated bytes and its little-endian number, into `out` (room for the largest
  // digest); false when the digest fails.
  bool page_mac(const std::uint8_t* data, std::size_t size, const std::uint8_t (&le_pgno)[4], std::uint8_t* out,
                std::size_t& out_size);
  bool authenticate(std::uint32_t pgno, const std::uint8_t* stored);
  // Draws the reserve's random bytes: the IV, and the filler where there is one.
  bool draw_reserve(std::uint8_t* stored);
  // Puts the salt into page 1 and the MAC into the reserve of an encrypted page.
  bool seal(std::uint32_t pgno, std::uint8_t* stored);

  CodecInstructions instructions_;
  CipherSettings settings_;
  KeyKind key_kind_ = KeyKind::none;
  // Raw key bytes, or the passphrase; and the salt a raw key came with.
  SecretBytes key_material_;
  std::array<std::uint8_t, kSaltSize> given_salt_{};

  bool derived_ = false;
  std::uint64_t key_generation_ = 0;
  bool in_use_ = false;
  // A salt drawn at random for an empty file; replaced by the salt of a page-1 image written by
  // another connection that created the file at the same moment, and final at our first page-1 write.
  bool salt_provisional_ = false;
  std::array<std::uint8_t, kSaltSize> salt_{};
  std::unique_ptr<Crypto> crypto_;
  // Random bytes for the pages' reserves, drawn from OpenSSL a block at a time: a draw per page cost as
  // much as the page's AES.
  struct RandomPool;
  std::unique_ptr<RandomPool> random_;
};

}  // namespace tavrin::database::engine
