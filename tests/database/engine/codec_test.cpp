// Pages encoded together, several chains side by side, read back exactly as pages encoded one by one,
// and each stored page is the ciphertext and MAC computed apart with OpenSSL's one-shot calls.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "database/engine/codec.hpp"

namespace tavrin::database::engine {
namespace {

constexpr const char* kKeyWithSalt =
    "x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99"
    "0123456789ABCDEF0123456789ABCDEF'";

// A page as SQLite hands it over: page 1 begins with the file's magic.
std::vector<std::uint8_t> plain_page(std::uint32_t pgno, int size) {
  std::vector<std::uint8_t> page(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>((i * 131 + pgno * 17) % 251);
  if (pgno == 1) std::memcpy(page.data(), "SQLite format 3", 16);
  return page;
}

// Every path this processor can take: all its instructions, AES alone (the MACs one page at a time), and
// none (every page alone through OpenSSL), as processors without AVX-512 or AES run them.
std::vector<CodecInstructions> instruction_sets() {
  const CodecInstructions all = CodecInstructions::of_this_processor();
  std::vector<CodecInstructions> sets{all};
  if (all.page_lanes) sets.push_back({.aes = true, .page_lanes = false});
  if (all.aes) sets.push_back({});
  return sets;
}

std::string describe(CodecInstructions instructions) {
  return std::string(instructions.aes ? "aes" : "no aes") + (instructions.page_lanes ? " + lanes" : "");
}

// The cipher pragmas write these names and read them back in any letter case; a name of one kind is not
// taken for the other.
TEST(DigestNames, EachDigestReadsBackFromTheNameItWritesInAnyCase) {
  struct Case {
    HashAlgorithm digest;
    std::string_view hmac;
    std::string_view kdf;
  };
  for (const Case& c : {Case{HashAlgorithm::sha1, "HMAC_SHA1", "PBKDF2_HMAC_SHA1"},
                        Case{HashAlgorithm::sha256, "HMAC_SHA256", "PBKDF2_HMAC_SHA256"},
                        Case{HashAlgorithm::sha512, "HMAC_SHA512", "PBKDF2_HMAC_SHA512"}}) {
    SCOPED_TRACE(std::string(c.hmac));
    EXPECT_EQ(std::string_view(hmac_name(c.digest)), c.hmac);
    EXPECT_EQ(std::string_view(kdf_name(c.digest)), c.kdf);
    std::string lower(c.kdf);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    HashAlgorithm read = HashAlgorithm::sha512 == c.digest ? HashAlgorithm::sha1 : HashAlgorithm::sha512;
    ASSERT_TRUE(parse_hmac_name(c.hmac, read));
    EXPECT_EQ(read, c.digest);
    read = HashAlgorithm::sha512 == c.digest ? HashAlgorithm::sha1 : HashAlgorithm::sha512;
    ASSERT_TRUE(parse_kdf_name(lower, read));
    EXPECT_EQ(read, c.digest);
    EXPECT_FALSE(parse_hmac_name(c.kdf, read));
    EXPECT_FALSE(parse_kdf_name(c.hmac, read));
  }
  HashAlgorithm untouched = HashAlgorithm::sha256;
  for (std::string_view bad : {"", "HMAC_SHA", "HMAC_SHA5120", "HMAC_MD5"}) {
    EXPECT_FALSE(parse_hmac_name(bad, untouched)) << bad;
    EXPECT_EQ(untouched, HashAlgorithm::sha256);
  }
}

TEST(PageCodecPages, PagesEncodedTogetherReadBackAsEachAlone) {
  for (const CodecInstructions instructions : instruction_sets()) {
    for (int compatibility : {4, 3}) {
      // Counts that leave every width of the side-by-side groups, with page 1 among them.
      for (std::uint32_t count : {1u, 2u, 3u, 4u, 5u, 7u, 10u}) {
        SCOPED_TRACE(describe(instructions) + " / " + std::to_string(compatibility) + " / " + std::to_string(count));
        PageCodec codec(instructions);
        ASSERT_TRUE(codec.set_settings(CipherSettings::for_compatibility(compatibility)));
        ASSERT_EQ(codec.set_key(kKeyWithSalt), PageCodec::KeyChange::set);
        ASSERT_EQ(codec.ensure_keys(nullptr), 0);
        const int size = codec.page_size();
        const int reserve = codec.reserve();
        std::vector<std::vector<std::uint8_t>> plain;
        std::vector<std::vector<std::uint8_t>> stored;
        std::vector<PageCodec::PageJob> jobs;
        for (std::uint32_t pgno = 1; pgno <= count; ++pgno) {
          plain.push_back(plain_page(pgno, size));
          stored.emplace_back(static_cast<std::size_t>(size));
        }
        for (std::uint32_t i = 0; i < count; ++i) jobs.push_back({i + 1, plain[i].data(), stored[i].data()});
        ASSERT_TRUE(codec.encode_pages(jobs));

        std::set<std::string> ivs;
        for (std::uint32_t i = 0; i < count; ++i) {
          std::vector<std::uint8_t> back(static_cast<std::size_t>(size));
          ASSERT_EQ(codec.decode(i + 1, stored[i].data(), back.data()), PageCheck::ok) << i + 1;
          EXPECT_EQ(std::memcmp(back.data(), plain[i].data(), static_cast<std::size_t>(size - reserve)), 0) << i + 1;
          ivs.insert(std::string(reinterpret_cast<const char*>(stored[i].data()) + size - reserve, 16));
          // The same page encoded alone reads back the same.
          std::vector<std::uint8_t> alone(static_cast<std::size_t>(size));
          ASSERT_TRUE(codec.encode(i + 1, plain[i].data(), alone.data()));
          ASSERT_EQ(codec.decode(i + 1, alone.data(), back.data()), PageCheck::ok);
          EXPECT_EQ(std::memcmp(back.data(), plain[i].data(), static_cast<std::size_t>(size - reserve)), 0) << i + 1;
        }
        EXPECT_EQ(ivs.size(), count);  // a fresh IV for every page
      }
    }
  }
}

// Encoded together or alone, into another buffer or in place, a stored page is
// [salt on page 1] AES-256-CBC(K_enc, IV, plaintext) | IV | HMAC(K_mac, ciphertext | IV | LE32(pgno)),
// with K_mac = PBKDF2(K_enc, salt ^ 0x3a, 2 iterations).
TEST(PageCodecPages, StoredPagesAreTheCiphertextAndMacComputedApart) {
  const auto key_and_salt = *hex_decode(std::string_view(kKeyWithSalt).substr(2, 96));
  const std::uint8_t* enc_key = key_and_salt.data();
  std::uint8_t mac_salt[16];
  for (int i = 0; i < 16; ++i) mac_salt[i] = key_and_salt[32 + i] ^ 0x3a;
  struct Case {
    int compatibility;
    int page_size;
    std::uint32_t together;
  };
  // Page 1 always goes alone; the others go side by side in groups of up to four: groups of two, three
  // and four, four and two, on the default pages, small ones, and those of the older version.
  for (const CodecInstructions instructions : instruction_sets()) {
    for (const Case& c : {Case{4, 4096, 3}, Case{4, 4096, 4}, Case{4, 4096, 5}, Case{4, 4096, 7}, Case{4, 1024, 5},
                          Case{3, 1024, 5}}) {
      const int compatibility = c.compatibility;
      PageCodec codec(instructions);
      CipherSettings settings = CipherSettings::for_compatibility(compatibility);
      settings.page_size = c.page_size;
      ASSERT_TRUE(codec.set_settings(settings));
      ASSERT_EQ(codec.set_key(kKeyWithSalt), PageCodec::KeyChange::set);
      ASSERT_EQ(codec.ensure_keys(nullptr), 0);
      const EVP_MD* md = compatibility == 4 ? EVP_sha512() : EVP_sha1();
      std::uint8_t mac_key[32];
      ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(enc_key), 32, mac_salt, 16, 2, md, 32, mac_key), 1);
      const int size = codec.page_size();
      const int reserve = codec.reserve();
      const std::size_t mac_size = static_cast<std::size_t>(settings.mac_size());

      // Two more pages go alone, one of them in place.
      const std::uint32_t kTogether = c.together;
      std::vector<std::vector<std::uint8_t>> plain;
      std::vector<std::vector<std::uint8_t>> stored;
      std::vector<PageCodec::PageJob> jobs;
      for (std::uint32_t pgno = 1; pgno <= kTogether + 2; ++pgno) {
        plain.push_back(plain_page(pgno, size));
        stored.emplace_back(static_cast<std::size_t>(size));
      }
      // Every other page of the group in place, as the log encodes its frames.
      for (std::uint32_t i = 0; i < kTogether; ++i) {
        if (i % 2 == 1) stored[i] = plain[i];
        jobs.push_back({i + 1, i % 2 == 1 ? stored[i].data() : plain[i].data(), stored[i].data()});
      }
      ASSERT_TRUE(codec.encode_pages(jobs));
      ASSERT_TRUE(codec.encode(kTogether + 1, plain[kTogether].data(), stored[kTogether].data()));
      stored[kTogether + 1] = plain[kTogether + 1];
      ASSERT_TRUE(codec.encode(kTogether + 2, stored[kTogether + 1].data(), stored[kTogether + 1].data()));

      for (std::uint32_t i = 0; i < stored.size(); ++i) {
        const std::uint32_t pgno = i + 1;
        SCOPED_TRACE(describe(instructions) + " / " + std::to_string(compatibility) + " / " +
                     std::to_string(c.page_size) + " / " + std::to_string(kTogether) + " / page " +
                     std::to_string(pgno));
        const std::uint8_t* page = stored[i].data();
        const int offset = pgno == 1 ? 16 : 0;
        const int length = size - reserve - offset;
        const std::uint8_t* iv = page + size - reserve;
        if (pgno == 1) {
          EXPECT_EQ(std::memcmp(page, key_and_salt.data() + 32, 16), 0);
        }

        std::vector<std::uint8_t> input(page + offset, iv + 16);
        for (int b = 0; b < 4; ++b) input.push_back(static_cast<std::uint8_t>(pgno >> (8 * b)));
        std::uint8_t mac[EVP_MAX_MD_SIZE];
        unsigned int mac_length = 0;
        ASSERT_NE(HMAC(md, mac_key, 32, input.data(), input.size(), mac, &mac_length), nullptr);
        ASSERT_EQ(mac_length, mac_size);
        EXPECT_EQ(std::memcmp(iv + 16, mac, mac_size), 0);

        std::vector<std::uint8_t> decrypted(static_cast<std::size_t>(length));
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int out = 0;
        ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, enc_key, iv), 1);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EXPECT_EQ(EVP_DecryptUpdate(ctx, decrypted.data(), &out, page + offset, length), 1);
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_EQ(out, length);
        EXPECT_EQ(std::memcmp(decrypted.data(), plain[i].data() + offset, static_cast<std::size_t>(length)), 0);
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::database::engine
