#include "cua/web_wire/primitives.hpp"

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

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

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

std::string base64_standard_encode(ByteView data) {
  std::string out;
  out.reserve(base64_encoded_length(data.size()));
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64_standard_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t pads = last ? padding : 0;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j >= 4 - pads) {
        if (text[i + j] != '=') return std::nullopt;
      } else {
        v = base64_value(text[i + j]);
        if (v < 0) return std::nullopt;
      }
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    // Bits below the last whole byte must be zero, or two texts would decode alike.
    if ((pads == 1 && (n & 0xFF) != 0) || (pads == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pads < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pads < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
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
