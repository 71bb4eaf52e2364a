// A byte buffer for keys, passwords and tokens: wiped when it dies, is reassigned or is resized,
// never copied by accident (clone() is explicit) and never printed (fmt and test output show
// "[redacted]"). Compare two secrets with == (constant time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>

#include <fmt/core.h>

#include "core/wire/bytes.hpp"

namespace tavrin {

class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(ByteView data);
  // Copies the bytes, then wipes `data` so the only copy left is this one.
  explicit SecretBytes(Bytes&& data);
  static SecretBytes from_string(std::string_view text) { return SecretBytes(byte_view(text)); }
  // The pieces one after another, built in place: a key statement assembled with fmt or std::string
  // would leave an unwiped copy of the key in freed memory.
  static SecretBytes joined(std::initializer_list<std::string_view> pieces);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  SecretBytes clone() const { return SecretBytes(view()); }

  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  ByteView view() const noexcept { return {data_.get(), size_}; }
  std::span<std::uint8_t> mutable_view() noexcept { return {data_.get(), size_}; }
  // For secrets that are text (tokens, passwords); the view dies with the buffer.
  std::string_view as_string_view() const noexcept { return char_view(view()); }
  operator ByteView() const noexcept { return view(); }

  // Keeps the first min(size, new_size) bytes, zero-fills the rest; the old buffer is wiped.
  void resize(std::size_t new_size);
  // Wipes and frees.
  void clear() noexcept;

  // Constant time for equal sizes; sizes are not secret.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Used by GoogleTest when an assertion shows a value, so a failing test never prints a key.
void PrintTo(const SecretBytes& secret, std::ostream* out);

}  // namespace tavrin

template <>
struct fmt::formatter<tavrin::SecretBytes> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const tavrin::SecretBytes&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted]", ctx);
  }
};
