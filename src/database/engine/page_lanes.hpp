// Up to four pages encrypted and authenticated at once, for processors with AVX-512 and AES
// instructions. One page alone is two chains that each wait on every step: its CBC chain on each AES
// round, its MAC's SHA-512 on each of its rounds. Here the pages' SHA-512 states run side by side, one
// per 64-bit lane of the vectors, and the pages' CBC chains advance between the hash's rounds, so the
// hash hides the chains' waits.
#pragma once

#include <cstdint>

namespace tavrin::database::engine {

// The SHA-512 states after the MAC key's inner and outer padded blocks: what HMAC keeps per key.
struct Sha512Pads {
  std::uint64_t inner[8];
  std::uint64_t outer[8];
};

inline constexpr int kPageLanes = 4;

// `count` pages (1 to kPageLanes): `blocks` AES blocks of `plain[l]` are encrypted into `stored[l]` in
// CBC mode under the 15 AES-256 round keys `schedule` (16-byte aligned), from the IV that lies in
// `stored[l]` right after them; `mac[l]` (64 bytes) receives the HMAC-SHA512 of that ciphertext, the IV
// and the 4 bytes `le_pgno[l]`, under the key that left `pads`. `plain[l]` may be `stored[l]`.
struct PageLanes {
  const std::uint8_t* schedule;
  const Sha512Pads* pads;
  const std::uint8_t* const* plain;
  std::uint8_t* const* stored;
  const std::uint8_t (*le_pgno)[4];
  std::uint8_t* const* mac;
  int count;
  int blocks;
};

// Whether this processor runs `seal_page_lanes`.
bool page_lanes_available() noexcept;

// Must only be called where `page_lanes_available()`.
void seal_page_lanes(const PageLanes& job);

}  // namespace tavrin::database::engine
