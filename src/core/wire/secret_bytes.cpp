#include "core/wire/secret_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <utility>

#include <openssl/crypto.h>

namespace tavrin {

// Zeroed with memset rather than by value-initialising the array, which an unoptimised build fills one
// byte at a time: a large media item took seconds of processor time there.
SecretBytes::SecretBytes(std::size_t size) : data_(size ? new std::uint8_t[size] : nullptr), size_(size) {
  if (size_) std::memset(data_.get(), 0, size_);
}

SecretBytes::SecretBytes(ByteView data) : SecretBytes(data.size()) {
  if (size_) std::memcpy(data_.get(), data.data(), size_);
}

SecretBytes::SecretBytes(Bytes&& data) : SecretBytes(ByteView(data)) {
  // The spare capacity may still hold a longer value the buffer had before it was shortened. Growing to
  // the capacity never reallocates, and makes that tail writable.
  data.resize(data.capacity());
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  data.clear();
}

SecretBytes SecretBytes::joined(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  SecretBytes out(size);
  std::size_t at = 0;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) std::memcpy(out.data() + at, piece.data(), piece.size());
    at += piece.size();
  }
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::resize(std::size_t new_size) {
  // A fresh buffer rather than realloc, so no unwiped copy is left behind in freed memory.
  SecretBytes next(new_size);
  if (std::size_t keep = std::min(size_, new_size)) std::memcpy(next.data(), data_.get(), keep);
  *this = std::move(next);
}

void SecretBytes::clear() noexcept {
  if (data_) OPENSSL_cleanse(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
  if (a.size_ != b.size_) return false;
  if (a.size_ == 0) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size_) == 0;
}

void PrintTo(const SecretBytes&, std::ostream* out) { *out << "[redacted]"; }

}  // namespace tavrin
