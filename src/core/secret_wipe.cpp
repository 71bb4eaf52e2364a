#include "core/secret_wipe.hpp"

#include <nlohmann/json.hpp>

namespace tavrin {

void wipe_memory(void* data, std::size_t size) noexcept {
  // One volatile store per byte: the optimiser may neither drop nor merge them, nor move them past the
  // release of the storage that follows.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

namespace {

// Growing to the capacity never reallocates, and makes the spare tail part of the buffer so that it
// may be written through data().
template <class Buffer>
void wipe_capacity(Buffer& buffer) noexcept {
  const std::size_t length = buffer.size();
  const std::size_t capacity = buffer.capacity();
  buffer.resize(capacity);
  wipe_memory(buffer.data() + length, capacity - length);
  wipe_memory(buffer.data(), length);
  buffer.clear();
}

}  // namespace

void wipe_string(std::string& text) noexcept { wipe_capacity(text); }

void wipe_bytes(std::vector<std::uint8_t>&& bytes) noexcept {
  std::vector<std::uint8_t> owned = std::move(bytes);
  wipe_capacity(owned);
}

void wipe_json_texts(nlohmann::ordered_json& value) noexcept {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_json_texts(item);
  }
}

}  // namespace tavrin
