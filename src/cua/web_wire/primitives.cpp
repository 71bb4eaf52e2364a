#include "cua/web_wire/primitives.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tavrin::cua::web_wire {

namespace {

constexpr bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value in the alphabet; -1 for a byte outside it ('=' included).
constexpr std::array<std::int16_t, 256> kBase64Values = [] {
  std::array<std::int16_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int16_t>(i);
  return values;
}();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool fill_os_random(std::span<std::uint8_t> out) noexcept {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      ERR_clear_error();
      return false;
    }
    out = out.subspan(chunk);
  }
  return true;
}

void ChaChaPolyStream::Free::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

ChaChaPolyStream::ChaChaPolyStream() : ctx_(EVP_CIPHER_CTX_new()) {}

bool ChaChaPolyStream::start(bool seal, ByteView key, ByteView nonce, ByteView associated_data) {
  if (!ctx_ || key.size() != kChannelKeySize || nonce.size() != kChannelNonceSize || !fits_int(associated_data.size())) {
    return false;
  }
  const int mode = seal ? 1 : 0;
  // The cipher is looked up once per direction; later messages only set the key and the nonce.
  if (mode != mode_) {
    mode_ = -1;
    if (EVP_CipherInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, mode) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kChannelNonceSize), nullptr) != 1) {
      ERR_clear_error();
      return false;
    }
    mode_ = mode;
  }
  int len = 0;
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nonce.data(), mode) != 1 ||
      (!associated_data.empty() &&
       EVP_CipherUpdate(ctx_.get(), nullptr, &len, associated_data.data(), static_cast<int>(associated_data.size())) != 1)) {
    ERR_clear_error();
    return false;
  }
  return true;
}

bool ChaChaPolyStream::update(ByteView in, std::uint8_t* out) {
  while (!in.empty()) {
    const std::size_t piece = std::min<std::size_t>(in.size(), INT_MAX);
    int len = 0;
    if (EVP_CipherUpdate(ctx_.get(), out, &len, in.data(), static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(len) != piece) {
      ERR_clear_error();
      return false;
    }
    in = in.subspan(piece);
    out += piece;
  }
  return true;
}

bool ChaChaPolyStream::finish_seal(std::span<std::uint8_t, kChannelTagSize> tag) {
  std::uint8_t scratch[16];
  int len = 0;
  if (EVP_CipherFinal_ex(ctx_.get(), scratch, &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChannelTagSize), tag.data()) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

bool ChaChaPolyStream::finish_open(std::span<const std::uint8_t, kChannelTagSize> tag) {
  std::array<std::uint8_t, kChannelTagSize> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  std::uint8_t scratch[16];
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kChannelTagSize), expected.data()) != 1 ||
      EVP_CipherFinal_ex(ctx_.get(), scratch, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

std::optional<Bytes> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                           ByteView associated_data) {
  if (!fits_int(plaintext.size())) return std::nullopt;
  ChaChaPolyStream cipher;
  Bytes out(plaintext.size() + kChannelTagSize);
  if (!cipher.start(true, key, nonce, associated_data) || !cipher.update(plaintext, out.data()) ||
      !cipher.finish_seal(std::span<std::uint8_t, kChannelTagSize>(out.data() + plaintext.size(), kChannelTagSize))) {
    return std::nullopt;
  }
  return out;
}

std::optional<SecretBytes> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView sealed,
                                                 ByteView associated_data) {
  if (sealed.size() < kChannelTagSize || !fits_int(sealed.size())) return std::nullopt;
  const std::size_t text_size = sealed.size() - kChannelTagSize;
  ChaChaPolyStream cipher;
  SecretBytes out(text_size);
  if (!cipher.start(false, key, nonce, associated_data) || !cipher.update(sealed.first(text_size), out.data()) ||
      !cipher.finish_open(sealed.subspan(text_size).first<kChannelTagSize>())) {
    return std::nullopt;
  }
  return out;
}

namespace {

// Two characters for every 12-bit value: a group of three bytes is two lookups.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return pairs;
}();

// Each character's value already in its place of a group's 24 bits; a character outside the alphabet
// sets bit 24, so one test after a run of groups finds any.
constexpr std::uint32_t kBad = 1u << 24;
constexpr std::array<std::array<std::uint32_t, 256>, 4> kPlaced = [] {
  std::array<std::array<std::uint32_t, 256>, 4> placed{};
  for (std::size_t slot = 0; slot < 4; ++slot) {
    for (std::size_t c = 0; c < 256; ++c) {
      const std::int16_t v = kBase64Values[c];
      placed[slot][c] = v < 0 ? kBad : static_cast<std::uint32_t>(v) << (18 - 6 * slot);
    }
  }
  return placed;
}();

}  // namespace

void base64_standard_encode_to(ByteView data, char* at) noexcept {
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
    at[0] = kAlphabet[(n >> 18) & 63];
    at[1] = kAlphabet[(n >> 12) & 63];
    at[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    at[3] = '=';
  }
}

// Written by index into storage sized once: a file chunk's text is hundreds of kilobytes.
std::string base64_standard_encode(ByteView data) {
  std::string out(base64_encoded_length(data.size()), '\0');
  base64_standard_encode_to(data, out.data());
  return out;
}

bool base64_decode_quads(std::string_view text, std::uint8_t* at) noexcept {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint32_t seen = 0;  // a bad character anywhere sets kBad here; what was written then is garbage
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
    std::int16_t v = 0;
    if (j < 4 - padding) {
      v = kBase64Values[static_cast<unsigned char>(quad[j])];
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

std::optional<Bytes> base64_standard_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return Bytes{};
  const std::size_t whole = text.size() - 4;  // every quad but the last, which may hold padding
  Bytes out(whole / 4 * 3 + 3);
  if (!base64_decode_quads(text.substr(0, whole), out.data())) return std::nullopt;
  const int last = base64_decode_last_quad(text.substr(whole), out.data() + whole / 4 * 3);
  if (last < 0) return std::nullopt;
  out.resize(whole / 4 * 3 + static_cast<std::size_t>(last));
  return out;
}

std::optional<SecretBytes> hex_decode_secret(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  SecretBytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.data()[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

}  // namespace tavrin::cua::web_wire
