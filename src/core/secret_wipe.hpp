// Zeroing of secret texts and byte buffers before their storage goes back to the allocator, so that a
// token or key never stays readable in freed heap memory. The whole capacity is wiped (the spare tail
// may still hold a longer value the buffer had earlier), with stores the optimiser must keep.
//
//   std::string token = ...;
//   wipe_string(token);  // every byte of its storage is zero, size 0, storage kept
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin {

// Zeroes the spare capacity, then the contents, and empties the text; the storage stays with it.
void wipe_string(std::string& text) noexcept;
// The same for a byte buffer, which is then released.
void wipe_bytes(std::vector<std::uint8_t>&& bytes) noexcept;
// Zeroes `size` bytes at `data` with stores the compiler may not drop.
void wipe_memory(void* data, std::size_t size) noexcept;
// Wipes every text of a JSON tree, at any depth: the library releases its strings unwiped, so a tree
// that held secrets is wiped before it is dropped.
void wipe_json_texts(nlohmann::ordered_json& value) noexcept;

// A text that is wiped when it is dropped, replaced or moved from.
class WipedString {
 public:
  WipedString() = default;
  // The source is wiped too: a short text lives in the string's own inline buffer, which a move copies
  // and leaves behind.
  explicit WipedString(std::string&& text) noexcept : text_(std::move(text)) { wipe_string(text); }
  WipedString(const WipedString& other) : text_(other.text_) {}
  WipedString(WipedString&& other) noexcept : text_(std::move(other.text_)) { wipe_string(other.text_); }
  WipedString& operator=(const WipedString& other) {
    if (this != &other) {
      wipe_string(text_);
      text_ = other.text_;
    }
    return *this;
  }
  WipedString& operator=(WipedString&& other) noexcept {
    if (this != &other) {
      wipe_string(text_);
      text_ = std::move(other.text_);
      wipe_string(other.text_);
    }
    return *this;
  }
  ~WipedString() { wipe_string(text_); }

  const std::string& str() const noexcept { return text_; }
  std::string& mutable_str() noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

 private:
  std::string text_;
};

}  // namespace tavrin
