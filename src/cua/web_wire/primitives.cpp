#include "cua/web_wire/primitives.hpp"

#include <array>
#include <climits>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tavrin::cua::web_wire {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx chacha_context(bool encrypt, ByteView key, ByteView nonce) {
  if (key.size() != kChannelKeySize || nonce.size() != kChannelNonceSize) return nullptr;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const int mode = encrypt ? 1 : 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, mode) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kChannelNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), mode) != 1) {
    return nullptr;
  }
  return ctx;
}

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

std::optional<Bytes> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                           ByteView associated_data) {
  if (!fits_int(plaintext.size()) || !fits_int(associated_data.size())) return std::nullopt;
  CipherCtx ctx = chacha_context(true, key, nonce);
  if (!ctx) return std::nullopt;
  int len = 0;
  if (!associated_data.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated_data.data(), static_cast<int>(associated_data.size())) != 1) {
    return std::nullopt;
  }
  Bytes out(plaintext.size() + kChannelTagSize);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
      return std::nullopt;
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1 ||
      static_cast<std::size_t>(written + len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChannelTagSize),
                          out.data() + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<SecretBytes> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView sealed,
                                                 ByteView associated_data) {
  if (sealed.size() < kChannelTagSize || !fits_int(sealed.size()) || !fits_int(associated_data.size())) {
    return std::nullopt;
  }
  const std::size_t text_size = sealed.size() - kChannelTagSize;
  CipherCtx ctx = chacha_context(false, key, nonce);
  if (!ctx) return std::nullopt;
  int len = 0;
  if (!associated_data.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated_data.data(), static_cast<int>(associated_data.size())) != 1) {
    return std::nullopt;
  }
  SecretBytes out(text_size);
  int written = 0;
  if (text_size > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(text_size)) != 1) {
      return std::nullopt;
    }
    written = len;
  }
  std::uint8_t tag[kChannelTagSize];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(text_size), sealed.end(), tag);
  std::uint8_t scratch[16];
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kChannelTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), written == 0 ? scratch : out.data() + written, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

// Written by index into storage sized once: a file chunk's text is hundreds of kilobytes.
std::string base64_standard_encode(ByteView data) {
  std::string out(base64_encoded_length(data.size()), '\0');
  char* at = out.data();
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    at[0] = kAlphabet[(n >> 18) & 63];
    at[1] = kAlphabet[(n >> 12) & 63];
    at[2] = kAlphabet[(n >> 6) & 63];
    at[3] = kAlphabet[n & 63];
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
  return out;
}

std::optional<Bytes> base64_standard_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return Bytes{};
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out(text.size() / 4 * 3 - padding);
  std::uint8_t* at = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = text.size() - 4;  // every quad but the last, which may hold padding
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::int16_t a = kBase64Values[in[i]], b = kBase64Values[in[i + 1]], c = kBase64Values[in[i + 2]],
                       d = kBase64Values[in[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto n = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    at[0] = static_cast<std::uint8_t>(n >> 16);
    at[1] = static_cast<std::uint8_t>(n >> 8);
    at[2] = static_cast<std::uint8_t>(n);
    at += 3;
  }
  std::uint32_t n = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    const unsigned char ch = in[whole + j];
    std::int16_t v = 0;
    if (j >= 4 - padding) {
      if (ch != '=') return std::nullopt;
    } else {
      v = kBase64Values[ch];
      if (v < 0) return std::nullopt;
    }
    n = (n << 6) | static_cast<std::uint32_t>(v);
  }
  // Bits below the last whole byte must be zero, or two texts would decode alike.
  if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
  at[0] = static_cast<std::uint8_t>(n >> 16);
  if (padding < 2) at[1] = static_cast<std::uint8_t>(n >> 8);
  if (padding < 1) at[2] = static_cast<std::uint8_t>(n);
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
