// A base64 text refused part-way leaves nothing it decoded in freed memory: keys and tokens are decoded
// this way. The program's operator delete is replaced here so that a test can search each block this
// thread frees for a secret's bytes before the block goes back to the allocator.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <span>

#include <gtest/gtest.h>

#include "core/wire/base64.hpp"

namespace {

// What a test looks for in the blocks freed on its thread, and whether one held it.
struct FreedBlockWatch {
  std::span<const std::uint8_t> needle;
  bool seen = false;
};
thread_local FreedBlockWatch* freed_block_watch = nullptr;

void search_freed_block(void* block) noexcept {
  FreedBlockWatch* watch = freed_block_watch;
  if (watch == nullptr || block == nullptr) return;
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  const std::size_t size = ::malloc_usable_size(block);
  if (std::search(bytes, bytes + size, watch->needle.begin(), watch->needle.end()) != bytes + size) watch->seen = true;
}

}  // namespace

// The library's own forms, over malloc and free; the array and nothrow forms come to these.
void* operator new(std::size_t size) {
  for (;;) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void operator delete(void* block) noexcept {
  search_freed_block(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  search_freed_block(block);
  std::free(block);
}

namespace tavrin {
namespace {

// The last character of `text` with its lowest bit set: the same alphabet, trailing bits no longer zero.
std::string with_trailing_bit(std::string text, std::string_view alphabet) {
  char& last = text.back();
  last = alphabet[alphabet.find(last) | 1];
  return text;
}

TEST(Base64Refusal, WipesWhatItDecodedBeforeTheFault) {
  constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Bytes no text of the test holds: none is ASCII.
  Bytes secret(48);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0x80 | ((i * 37) & 0x7F));
  const ByteView shorter(secret.data(), 47);  // its last group leaves trailing bits

  std::string standard = base64_encode(secret);
  standard.back() = '!';
  std::string url = base64url_encode(secret);
  url.back() = '+';
  std::string standard_bits = base64_encode(shorter);
  standard_bits.pop_back();  // the '='
  standard_bits = with_trailing_bit(standard_bits, kStandard) + "=";
  const std::string url_bits = with_trailing_bit(base64url_encode(shorter), kUrl);

  struct Case {
    const char* name;
    std::string text;
    bool url;
  };
  const Case cases[] = {
      {"a character outside the standard alphabet at the end", standard, false},
      {"standard text with non-zero trailing bits", standard_bits, false},
      {"a character outside the URL-safe alphabet at the end", url, true},
      {"URL-safe text with non-zero trailing bits", url_bits, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreedBlockWatch watch{.needle = std::span<const std::uint8_t>(secret.data(), 16)};
    freed_block_watch = &watch;
    {
      auto decoded = c.url ? base64url_decode(c.text) : base64_decode(c.text);
      EXPECT_FALSE(decoded);
    }
    freed_block_watch = nullptr;
    EXPECT_FALSE(watch.seen);
  }

  // The watch sees a decoded buffer that is freed as it is: a successful decode hands its bytes to the
  // caller, whose business wiping them is.
  FreedBlockWatch watch{.needle = std::span<const std::uint8_t>(secret.data(), 16)};
  freed_block_watch = &watch;
  {
    auto decoded = base64_decode(base64_encode(secret));
    EXPECT_TRUE(decoded);
  }
  freed_block_watch = nullptr;
  EXPECT_TRUE(watch.seen);
}

}  // namespace
}  // namespace tavrin
