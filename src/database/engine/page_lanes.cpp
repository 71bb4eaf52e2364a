#include "database/engine/page_lanes.hpp"

#include <openssl/crypto.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>

namespace tavrin::database::engine {

#if defined(__x86_64__)

namespace page_lanes_detail {

constexpr std::size_t kBlock = 128;

// FIPS 180-4's round constants.
alignas(64) constexpr std::uint64_t kRound[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

#define TAVRIN_LANES_TARGET __attribute__((target("avx2,avx512f,avx512vl,aes,sse4.1")))

// Lane l of w[i] is word i of lane l's block: the lanes' blocks, read as big-endian words and transposed
// four words at a time.
TAVRIN_LANES_TARGET inline void load_block(const std::uint8_t* const* p, std::size_t at, __m256i* w) {
  const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                        15, 14, 13, 12, 11, 10, 9, 8);
  for (int q = 0; q < 4; ++q) {
    __m256i r[kPageLanes];
    for (int l = 0; l < kPageLanes; ++l) {
      r[l] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[l] + at + 32 * q)), swap);
    }
    const __m256i t0 = _mm256_unpacklo_epi64(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi64(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi64(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi64(r[2], r[3]);
    w[4 * q + 0] = _mm256_permute2x128_si256(t0, t2, 0x20);
    w[4 * q + 1] = _mm256_permute2x128_si256(t1, t3, 0x20);
    w[4 * q + 2] = _mm256_permute2x128_si256(t0, t2, 0x31);
    w[4 * q + 3] = _mm256_permute2x128_si256(t1, t3, 0x31);
  }
}

// Three-input logic tables: exclusive or, choice (e ? f : g) and majority.
constexpr int kXor3 = 0x96;
constexpr int kChoice = 0xca;
constexpr int kMajority = 0xe8;

#define TAVRIN_ROR(x, n) _mm256_ror_epi64((x), (n))
// Summed so that the chain from one round's e and a to the next one's is three steps long: the adds
// that do not wait on e or a go first.
#define TAVRIN_ROUND(a, b, c, d, e, f, g, h, i)                                                                     \
  {                                                                                                                 \
    const __m256i hk = _mm256_add_epi64(h, _mm256_add_epi64(w[i], _mm256_set1_epi64x(static_cast<long long>(k[i])))); \
    const __m256i dk = _mm256_add_epi64(d, hk);                                                                     \
    const __m256i ch = _mm256_ternarylogic_epi64(e, f, g, kChoice);                                                 \
    const __m256i s1 = _mm256_ternarylogic_epi64(TAVRIN_ROR(e, 14), TAVRIN_ROR(e, 18), TAVRIN_ROR(e, 41), kXor3);   \
    const __m256i t1 = _mm256_add_epi64(_mm256_add_epi64(hk, ch), s1);                                              \
    d = _mm256_add_epi64(_mm256_add_epi64(dk, ch), s1);                                                             \
    const __m256i s0 = _mm256_ternarylogic_epi64(TAVRIN_ROR(a, 28), TAVRIN_ROR(a, 34), TAVRIN_ROR(a, 39), kXor3);   \
    h = _mm256_add_epi64(_mm256_add_epi64(_mm256_ternarylogic_epi64(a, b, c, kMajority), t1), s0);                  \
  }
#define TAVRIN_EIGHT_ROUNDS(j)              \
  TAVRIN_ROUND(a, b, c, d, e, f, g, h, j + 0) \
  TAVRIN_ROUND(h, a, b, c, d, e, f, g, j + 1) \
  TAVRIN_ROUND(g, h, a, b, c, d, e, f, j + 2) \
  TAVRIN_ROUND(f, g, h, a, b, c, d, e, j + 3) \
  TAVRIN_ROUND(e, f, g, h, a, b, c, d, j + 4) \
  TAVRIN_ROUND(d, e, f, g, h, a, b, c, j + 5) \
  TAVRIN_ROUND(c, d, e, f, g, h, a, b, j + 6) \
  TAVRIN_ROUND(b, c, d, e, f, g, h, a, j + 7)

// The CBC chains of `Count` lanes, a block at a time.
template <int Count>
struct Chains {
  const __m128i* keys;
  const std::uint8_t* const* in;
  std::uint8_t* const* out;
  int blocks;
  int done;
  __m128i chain[Count];

  TAVRIN_LANES_TARGET __attribute__((always_inline)) inline void step() {
    if (done == blocks) return;
    const int at = 16 * done;
    __m128i x[Count];
    for (int l = 0; l < Count; ++l) {
      x[l] = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in[l] + at)), chain[l]),
                           _mm_load_si128(&keys[0]));
    }
    for (int r = 1; r < 14; ++r) {
      const __m128i key = _mm_load_si128(&keys[r]);
      for (int l = 0; l < Count; ++l) x[l] = _mm_aesenc_si128(x[l], key);
    }
    for (int l = 0; l < Count; ++l) {
      chain[l] = _mm_aesenclast_si128(x[l], _mm_load_si128(&keys[14]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[l] + at), chain[l]);
    }
    ++done;
  }
};

// No chains to advance.
struct NoChains {
  __attribute__((always_inline)) inline void step() {}
};

// One SHA-512 block per lane: the 80 rounds over `w` (its 16 words, overwritten by the schedule) into
// `state`. Every eight rounds, the CBC chains take a block: the rounds hide the chains' wait on each
// AES round, and the chains run ahead of the blocks the hash still has to read.
template <class Side>
TAVRIN_LANES_TARGET void compress(__m256i* state, __m256i* w, Side& chains) {
  __m256i a = state[0], b = state[1], c = state[2], d = state[3];
  __m256i e = state[4], f = state[5], g = state[6], h = state[7];
  for (int j = 0; j < 80; j += 16) {
    if (j > 0) {
      // Words j to j + 15 of the schedule, each from the 16 before it.
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) {
        const __m256i w2 = w[(i + 14) & 15];
        const __m256i w15 = w[(i + 1) & 15];
        const __m256i s1 =
            _mm256_ternarylogic_epi64(TAVRIN_ROR(w2, 19), TAVRIN_ROR(w2, 61), _mm256_srli_epi64(w2, 6), kXor3);
        const __m256i s0 =
            _mm256_ternarylogic_epi64(TAVRIN_ROR(w15, 1), TAVRIN_ROR(w15, 8), _mm256_srli_epi64(w15, 7), kXor3);
        w[i] = _mm256_add_epi64(_mm256_add_epi64(w[i], s0), _mm256_add_epi64(s1, w[(i + 9) & 15]));
      }
    }
    const std::uint64_t* k = kRound + j;
    chains.step();
    TAVRIN_EIGHT_ROUNDS(0)
    chains.step();
    TAVRIN_EIGHT_ROUNDS(8)
  }
  state[0] = _mm256_add_epi64(state[0], a);
  state[1] = _mm256_add_epi64(state[1], b);
  state[2] = _mm256_add_epi64(state[2], c);
  state[3] = _mm256_add_epi64(state[3], d);
  state[4] = _mm256_add_epi64(state[4], e);
  state[5] = _mm256_add_epi64(state[5], f);
  state[6] = _mm256_add_epi64(state[6], g);
  state[7] = _mm256_add_epi64(state[7], h);
}

#undef TAVRIN_EIGHT_ROUNDS
#undef TAVRIN_ROUND
#undef TAVRIN_ROR

void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

template <int Count>
TAVRIN_LANES_TARGET void seal_lanes(const PageLanes& job) {
  const int count = Count;
  Chains<Count> chains{reinterpret_cast<const __m128i*>(job.schedule), job.plain, job.stored, job.blocks, 0, {}};
  for (int l = 0; l < count; ++l) {
    chains.chain[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(job.stored[l] + 16 * job.blocks));
  }
  // Unused lanes hash the first page again; their results are dropped.
  const std::uint8_t* message[kPageLanes];
  for (int l = 0; l < kPageLanes; ++l) message[l] = job.stored[l < count ? l : 0];
  // The MAC covers the ciphertext and the IV after it.
  const std::size_t size = 16 * static_cast<std::size_t>(job.blocks) + 16;

  __m256i state[8];
  __m256i w[16];
  for (int i = 0; i < 8; ++i) state[i] = _mm256_set1_epi64x(static_cast<long long>(job.pads->inner[i]));
  // The chains start one hash block ahead, and gain on it with every block.
  for (int i = 0; i < static_cast<int>(kBlock / 16); ++i) chains.step();
  const std::size_t whole = size / kBlock;
  for (std::size_t b = 0; b < whole; ++b) {
    load_block(message, b * kBlock, w);
    compress(state, w, chains);
  }
  while (chains.done < chains.blocks) chains.step();

  // The last bytes, the page number, the end mark and the bit length (the inner pad's block included)
  // fill one or two more blocks.
  const std::size_t rest = size - whole * kBlock;
  const std::size_t tail_blocks = rest + 4 + 1 + 16 <= kBlock ? 1 : 2;
  alignas(32) std::uint8_t tail[kPageLanes][2 * kBlock];
  const std::uint8_t* tails[kPageLanes];
  for (int l = 0; l < kPageLanes; ++l) {
    std::uint8_t* t = tail[l];
    std::memset(t, 0, sizeof tail[l]);
    std::memcpy(t, message[l] + whole * kBlock, rest);
    std::memcpy(t + rest, job.le_pgno[l < count ? l : 0], 4);
    t[rest + 4] = 0x80;
    put_be64(t + tail_blocks * kBlock - 8, (kBlock + size + 4) * 8);
    tails[l] = t;
  }
  NoChains none;
  for (std::size_t b = 0; b < tail_blocks; ++b) {
    load_block(tails, b * kBlock, w);
    compress(state, w, none);
  }

  // The outer hash: its one block is the inner digest, whose words are the inner state's.
  for (int i = 0; i < 8; ++i) {
    w[i] = state[i];
    state[i] = _mm256_set1_epi64x(static_cast<long long>(job.pads->outer[i]));
  }
  w[8] = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
  for (int i = 9; i < 15; ++i) w[i] = _mm256_setzero_si256();
  w[15] = _mm256_set1_epi64x(static_cast<long long>((kBlock + 64) * 8));
  compress(state, w, none);

  alignas(32) std::uint64_t words[8][kPageLanes];
  for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), state[i]);
  for (int l = 0; l < count; ++l) {
    for (int i = 0; i < 8; ++i) put_be64(job.mac[l] + 8 * i, words[i][l]);
  }
  // Like the MAC contexts, no state derived from the pads stays behind on the stack.
  OPENSSL_cleanse(state, sizeof state);
  OPENSSL_cleanse(w, sizeof w);
  OPENSSL_cleanse(words, sizeof words);
  OPENSSL_cleanse(chains.chain, sizeof chains.chain);
}

#undef TAVRIN_LANES_TARGET

}  // namespace page_lanes_detail

bool page_lanes_available() noexcept {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("aes") &&
                                __builtin_cpu_supports("sse4.1");
  return supported;
}

void seal_page_lanes(const PageLanes& job) {
  switch (job.count) {
    case 1: page_lanes_detail::seal_lanes<1>(job); break;
    case 2: page_lanes_detail::seal_lanes<2>(job); break;
    case 3: page_lanes_detail::seal_lanes<3>(job); break;
    default: page_lanes_detail::seal_lanes<4>(job); break;
  }
}

#else

bool page_lanes_available() noexcept { return false; }

void seal_page_lanes(const PageLanes&) {}

#endif

}  // namespace tavrin::database::engine
