#include "core/wire/base64.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace tavrin {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

// Each byte's value in the alphabet; -1 for a byte outside it ('=' included).
constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardValues = make_table(kStandard);
constexpr DecodeTable kUrlValues = make_table(kUrlSafe);

// Two characters for every 12-bit value: a group of three bytes is two lookups.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {kStandard[i >> 6], kStandard[i & 63]};
  return pairs;
}();

// Each character's value already in its place of a group's 24 bits; a character outside the alphabet
// sets bit 24, so one test after a run of groups finds any.
constexpr std::uint32_t kBad = 1u << 24;
constexpr std::array<std::array<std::uint32_t, 256>, 4> kPlaced = [] {
  std::array<std::array<std::uint32_t, 256>, 4> placed{};
  for (std::size_t slot = 0; slot < 4; ++slot) {
    for (std::size_t c = 0; c < 256; ++c) {
      const std::int8_t v = kStandardValues[c];
      placed[slot][c] = v < 0 ? kBad : static_cast<std::uint32_t>(v) << (18 - 6 * slot);
    }
  }
  return placed;
}();

std::string encode_with(ByteView data, std::string_view alphabet, bool padded) {
  std::string out;
  out.reserve(base64_encoded_length(data.size()));
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (padded) out += '=';
  }
  return out;
}

// Keys and tokens are decoded here: a text refused part-way leaves what it had decoded so far in the
// buffer, which is wiped, its spare capacity with it, before it is freed.
void wipe_decoded(Bytes& out) noexcept {
  out.resize(out.capacity());
  if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
  out.clear();
}

// The decoder for every alphabet and padding rule, one character at a time, which names the fault.
Result<Bytes> decode_with(std::string_view text, const DecodeTable& table, Base64Padding padding, std::string_view kind) {
  auto bad = [&](std::string_view why) { return fail(fmt::format("invalid {}: {}", kind, why), "invalid_encoding"); };
  std::size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return bad("too much padding");
  if (pad > 0 && padding == Base64Padding::forbidden) return bad("padding not allowed");
  if (pad > 0 && text.size() % 4 != 0) return bad("padding does not complete a quantum");
  if (pad == 0 && padding == Base64Padding::required && text.size() % 4 != 0) return bad("missing padding");
  const std::string_view body = text.substr(0, text.size() - pad);
  if (body.size() % 4 == 1) return bad("truncated input");

  Bytes out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const int v = table[static_cast<unsigned char>(body[i])];
    if (v < 0) {
      wipe_decoded(out);
      return bad(fmt::format("unexpected character at offset {}", i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, or two different texts would decode to the same bytes.
  if (acc != 0) {
    wipe_decoded(out);
    return bad("non-zero trailing bits");
  }
  return out;
}

#if defined(__x86_64__)

// Thirty-two bytes at a time where the processor has AVX2: a file chunk's envelope is hundreds of
// kilobytes each way, and the table loops cost as much as the cipher. The standard shuffle-and-multiply
// forms; what is left over goes to the table loops, which give the same characters and refuse the same.
bool has_avx2() noexcept { return __builtin_cpu_supports("avx2"); }

// 24 bytes in, 32 characters out; reads 28 bytes of `in`. Gives the bytes consumed (a multiple of 24).
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* in, std::size_t size, char* out) noexcept {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t done = 0;
  for (; done + 28 <= size; done += 24, out += 32) {
    const __m256i loaded = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12)), 1);
    const __m256i bytes = _mm256_shuffle_epi8(loaded, spread);
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x0fc0fc00)),
                                            _mm256_set1_epi32(0x04000040));
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x003f03f0)),
                                           _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(high, low);
    __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return done;
}

// 32 characters in, 24 bytes out; writes 32 bytes at `out` while at least 44 characters remain, the
// last block by halves. Gives the characters consumed (a multiple of 32), or `npos` on a character outside
// the alphabet.
constexpr std::size_t kRefused = static_cast<std::size_t>(-1);
__attribute__((target("avx2"))) std::size_t decode_avx2(const unsigned char* in, std::size_t size,
                                                        std::uint8_t* out) noexcept {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t done = 0;
  for (; done + 32 <= size; done += 32, out += 24) {
    __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(text, mask_2f);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) return kRefused;
    const __m256i slash = _mm256_cmpeq_epi8(text, mask_2f);
    text = _mm256_add_epi8(text, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi_nibbles)));
    const __m256i pairs = _mm256_maddubs_epi16(text, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack),
                                                       _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0));
    if (done + 44 <= size) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);  // the spare 8 bytes are written over next
    } else {
      alignas(32) std::uint8_t last[32];
      _mm256_store_si256(reinterpret_cast<__m256i*>(last), packed);
      std::memcpy(out, last, 24);
    }
  }
  return done;
}

#endif

}  // namespace

void base64_encode_to(ByteView data, char* at) noexcept {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (data.size() >= 28 && has_avx2()) {
    i = encode_avx2(data.data(), data.size(), at);
    at += i / 3 * 4;
  }
#endif
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    std::memcpy(at, kPairs[n >> 12].data(), 2);
    std::memcpy(at + 2, kPairs[n & 0xFFF].data(), 2);
    at += 4;
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
    at[0] = kStandard[(n >> 18) & 63];
    at[1] = kStandard[(n >> 12) & 63];
    at[2] = rest == 2 ? kStandard[(n >> 6) & 63] : '=';
    at[3] = '=';
  }
}

bool base64_decode_quads(std::string_view text, std::uint8_t* at) noexcept {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
#if defined(__x86_64__)
  if (text.size() >= 32 && has_avx2()) {
    i = decode_avx2(in, text.size(), at);
    if (i == kRefused) return false;
    at += i / 4 * 3;
  }
#endif
  std::uint32_t seen = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const std::uint32_t n = kPlaced[0][in[i]] | kPlaced[1][in[i + 1]] | kPlaced[2][in[i + 2]] | kPlaced[3][in[i + 3]];
    seen |= n;
    at[0] = static_cast<std::uint8_t>(n >> 16);
    at[1] = static_cast<std::uint8_t>(n >> 8);
    at[2] = static_cast<std::uint8_t>(n);
    at += 3;
  }
  return (seen & kBad) == 0;
}

int base64_decode_last_quad(std::string_view quad, std::uint8_t* at) noexcept {
  if (quad.size() != 4) return -1;
  const std::size_t padding = quad[3] != '=' ? 0 : quad[2] == '=' ? 2 : 1;
  std::uint32_t n = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    std::int8_t v = 0;
    if (j < 4 - padding) {
      v = kStandardValues[static_cast<unsigned char>(quad[j])];
      if (v < 0) return -1;
    }
    n = (n << 6) | static_cast<std::uint32_t>(v);
  }
  // Bits below the last whole byte must be zero, or two texts would decode alike.
  if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)) return -1;
  at[0] = static_cast<std::uint8_t>(n >> 16);
  if (padding < 2) at[1] = static_cast<std::uint8_t>(n >> 8);
  if (padding < 1) at[2] = static_cast<std::uint8_t>(n);
  return static_cast<int>(3 - padding);
}

std::string base64_encode(ByteView data) {
  std::string out(base64_encoded_length(data.size()), '\0');
  base64_encode_to(data, out.data());
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  // The quick way takes every text the encoder writes; whatever it refuses, the general decoder refuses
  // too and names why.
  if (text.size() % 4 == 0 && !text.empty()) {
    const std::size_t whole = text.size() - 4;
    Bytes out(whole / 4 * 3 + 3);
    if (base64_decode_quads(text.substr(0, whole), out.data())) {
      const int last = base64_decode_last_quad(text.substr(whole), out.data() + whole / 4 * 3);
      if (last >= 0) {
        out.resize(whole / 4 * 3 + static_cast<std::size_t>(last));
        return out;
      }
    }
    wipe_decoded(out);
  }
  return decode_with(text, kStandardValues, Base64Padding::required, "base64");
}

std::string base64url_encode(ByteView data, bool padded) { return encode_with(data, kUrlSafe, padded); }

Result<Bytes> base64url_decode(std::string_view text, Base64Padding padding) {
  return decode_with(text, kUrlValues, padding, "base64url");
}

}  // namespace tavrin
