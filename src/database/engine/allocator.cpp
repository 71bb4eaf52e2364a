#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "database/engine/internal.hpp"

namespace tavrin::database::engine {

namespace allocator_detail {

// Each block starts with its size; 16 bytes keep the payload as aligned as malloc's.
constexpr std::size_t kBlockHeader = 16;

std::size_t block_size(void* payload) {
  std::size_t size = 0;
  std::memcpy(&size, static_cast<unsigned char*>(payload) - kBlockHeader, sizeof size);
  return size;
}

void* zeroing_malloc(int size) {
  if (size <= 0) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size) + kBlockHeader));
  if (block == nullptr) return nullptr;
  const auto stored = static_cast<std::size_t>(size);
  std::memcpy(block, &stored, sizeof stored);
  return block + kBlockHeader;
}

void zeroing_free(void* payload) {
  if (payload == nullptr) return;
  wipe(payload, block_size(payload));
  std::free(static_cast<unsigned char*>(payload) - kBlockHeader);
}

// Always moves, so the old block is wiped instead of being released by realloc as it is.
void* zeroing_realloc(void* payload, int size) {
  if (payload == nullptr) return zeroing_malloc(size);
  if (size <= 0) {
    zeroing_free(payload);
    return nullptr;
  }
  void* moved = zeroing_malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, payload, std::min(block_size(payload), static_cast<std::size_t>(size)));
  zeroing_free(payload);
  return moved;
}

int zeroing_size(void* payload) { return payload == nullptr ? 0 : static_cast<int>(block_size(payload)); }
int zeroing_roundup(int size) { return (size + 7) & ~7; }
int zeroing_init(void*) { return SQLITE_OK; }
void zeroing_shutdown(void*) {}

const sqlite3_mem_methods g_zeroing_methods = {
    zeroing_malloc, zeroing_free,    zeroing_realloc,  zeroing_size,
    zeroing_roundup, zeroing_init, zeroing_shutdown, nullptr,
};

}  // namespace allocator_detail

const sqlite3_mem_methods* zeroing_allocator() { return &allocator_detail::g_zeroing_methods; }

}  // namespace tavrin::database::engine
