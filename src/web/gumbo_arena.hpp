// Gumbo's nodes kept in one arena freed at once. Gumbo's own release recurses once per level of the tree,
// which a hostile page nested deep enough (a few hundred thousand unclosed tags) turns into a stack
// overflow; the arena's release walks nothing. Internal to the page parsers.
//
//   GumboArena arena;
//   GumboOptions options = arena.options();
//   GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
//   // ... read output; never gumbo_destroy_output: the arena frees it all when it goes.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace tavrin::web {

class GumboArena {
 public:
  GumboArena() = default;
  GumboArena(const GumboArena&) = delete;
  GumboArena& operator=(const GumboArena&) = delete;

  // The default options, allocating in this arena.
  GumboOptions options() {
    GumboOptions out = kGumboDefaultOptions;
    out.allocator = &GumboArena::allocate;
    out.deallocator = &GumboArena::release;
    out.userdata = this;
    return out;
  }

 private:
  static void* allocate(void* self, std::size_t size) { return static_cast<GumboArena*>(self)->take(size); }
  static void release(void*, void*) {}

  void* take(std::size_t size) {
    size = (size + 15) & ~std::size_t{15};
    if (size > kBlock / 4) return blocks_.emplace_back(std::make_unique<std::byte[]>(size)).get();
    if (blocks_.empty() || used_ + size > kBlock) {
      current_ = blocks_.emplace_back(std::make_unique<std::byte[]>(kBlock)).get();
      used_ = 0;
    }
    void* out = current_ + used_;
    used_ += size;
    return out;
  }

  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* current_ = nullptr;
  std::size_t used_ = 0;
};

}  // namespace tavrin::web
