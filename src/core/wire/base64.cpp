#include "core/wire/base64.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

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
    if (v < 0) return bad(fmt::format("unexpected character at offset {}", i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, or two different texts would decode to the same bytes.
  if (acc != 0) return bad("non-zero trailing bits");
  return out;
}

}  // namespace

void base64_encode_to(ByteView data, char* at) noexcept {
  std::size_t i = 0;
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
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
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
  }
  return decode_with(text, kStandardValues, Base64Padding::required, "base64");
}

std::string base64url_encode(ByteView data, bool padded) { return encode_with(data, kUrlSafe, padded); }

Result<Bytes> base64url_decode(std::string_view text, Base64Padding padding) {
  return decode_with(text, kUrlValues, padding, "base64url");
}

}  // namespace tavrin
