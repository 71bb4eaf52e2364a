#include "core/wire/aead.hpp"

#include <algorithm>
#include <array>
#include <climits>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tavrin::wire {

namespace {

constexpr bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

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

}  // namespace tavrin::wire
