// A socket read's staging buffer for a connection: made without zero-filling it (each read writes the bytes it
// hands on), and given back whole while the connection idles.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/buffer.hpp>

namespace tavrin {

class ReadArea {
 public:
  bool empty() const { return bytes_ == nullptr; }
  // Makes the buffer, `size` bytes long, unless it is made already.
  void ensure(std::size_t size) {
    if (bytes_) return;
    bytes_ = std::make_unique_for_overwrite<char[]>(size);
    size_ = size;
  }
  void release() {
    bytes_.reset();
    size_ = 0;
  }
  char* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }
  boost::asio::mutable_buffer buffer() { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace tavrin
