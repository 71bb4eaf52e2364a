// The WAL checksum, summed eight steps side by side over long runs, equals the sum taken one step at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "database/engine/vfs_files.hpp"

namespace tavrin::database::engine::vfs_detail {
namespace {

// The checksum as the WAL format defines it, one 8-byte step at a time.
void reference_sum(bool big_endian, const std::uint8_t* data, std::size_t size, std::uint32_t sum[2]) {
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint32_t x[2];
    for (int w = 0; w < 2; ++w) {
      const std::uint8_t* b = data + i + 4 * w;
      x[w] = big_endian ? get_be32(b) : std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                                            std::uint32_t{b[3]} << 24;
    }
    sum[0] += x[0] + sum[1];
    sum[1] += x[1] + sum[0];
  }
}

TEST(WalChecksum, EqualsTheStepBySteppedSumForEverySizeAndByteOrder) {
  std::vector<std::uint8_t> data(65536 + 64);
  std::uint32_t seed = 12345;
  for (auto& b : data) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  // Below one run of eight steps, exactly one, runs with steps left over, pages, and the largest page.
  for (int size : {8, 24, 56, 64, 72, 120, 128, 1024, 4096, 4104, 65536}) {
    for (bool big_endian : {false, true}) {
      for (std::size_t start : {std::size_t{0}, std::size_t{3}}) {  // unaligned data too
        SCOPED_TRACE(std::to_string(size) + (big_endian ? " big" : " little") + " at " + std::to_string(start));
        std::uint32_t expected[2] = {0x9e3779b9u, 0x7f4a7c15u};
        std::uint32_t got[2] = {expected[0], expected[1]};
        reference_sum(big_endian, data.data() + start, static_cast<std::size_t>(size), expected);
        wal_checksum(big_endian, data.data() + start, size, got);
        EXPECT_EQ(got[0], expected[0]);
        EXPECT_EQ(got[1], expected[1]);
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::database::engine::vfs_detail
