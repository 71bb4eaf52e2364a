// In-memory byte streams for targets that drive a transport: the input handed over in given pieces,
// everything written kept in a string, and the check that what was written is JSON lines.
#pragma once

#include <algorithm>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"
#include "mcp/stdio.hpp"

namespace tavrin::fuzz {

class PiecesReader final : public tavrin::mcp::ByteReader {
 public:
  explicit PiecesReader(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  tavrin::Task<tavrin::Result<std::size_t>> read_some(std::span<char> buffer) override {
    if (pieces_.empty()) co_return std::size_t{0};
    std::string& next = pieces_.front();
    const std::size_t n = std::min(buffer.size(), next.size());
    std::copy_n(next.data(), n, buffer.data());
    next.erase(0, n);
    if (next.empty()) pieces_.pop_front();
    co_return n;
  }

 private:
  std::deque<std::string> pieces_;
};

class StringWriter final : public tavrin::mcp::ByteWriter {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  tavrin::Task<tavrin::Result<std::size_t>> write_some(std::span<const char> bytes) override {
    out_.append(bytes.data(), bytes.size());
    co_return bytes.size();
  }
  tavrin::Task<tavrin::Status> flush() override { co_return tavrin::Status{}; }

 private:
  std::string& out_;
};

// What a transport handed on (each message as compact text) and what it wrote back.
struct Received {
  std::vector<std::string> messages;
  std::string written;
};

// Everything written is whole lines, each one JSON document.
inline void check_json_lines(std::string_view written) {
  while (!written.empty()) {
    const auto end = written.find('\n');
    FUZZ_CHECK(end != std::string_view::npos);
    FUZZ_CHECK(tavrin::parse_json_strict(written.substr(0, end)).has_value());
    written.remove_prefix(end + 1);
  }
}

// The input after its first byte, read whole and cut into pieces of at most 64 bytes (the first byte
// picks where), gives the same messages and the same answers, and the answers are JSON lines.
template <class ReceiveAll>
void check_whole_and_cut(const std::uint8_t* data, std::size_t size, ReceiveAll receive_all) {
  if (size == 0) return;
  const std::string_view input = as_text(data + 1, size - 1);
  const Received whole = receive_all(std::vector<std::string>{std::string(input)});
  const Received cut_up = receive_all(cut(input, data[0], 64));
  FUZZ_CHECK(whole.messages == cut_up.messages);
  FUZZ_CHECK(whole.written == cut_up.written);
  check_json_lines(whole.written);
}

}  // namespace tavrin::fuzz
