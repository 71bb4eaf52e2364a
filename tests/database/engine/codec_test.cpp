// Pages encoded together, several chains side by side, read back exactly as pages encoded one by one.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
  for (int compatibility : {4, 3}) {
    // Counts that leave every width of the side-by-side groups, with page 1 among them.
    for (std::uint32_t count : {1u, 2u, 3u, 4u, 5u, 7u, 10u}) {
      SCOPED_TRACE(std::to_string(compatibility) + " / " + std::to_string(count));
      PageCodec codec;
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

}  // namespace
}  // namespace tavrin::database::engine
