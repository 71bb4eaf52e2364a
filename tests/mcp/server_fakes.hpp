// In-memory standard streams for the MCP server tests: input fed line by line, output collected line by
// line, and an output that can be made to stop taking bytes.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/stdio.hpp"

namespace tavrin::mcp::server_fakes {

struct FakeInputState {
  std::mutex mutex;
  std::deque<std::string> chunks;
  bool ended = false;
  AsyncEvent changed;
};

class FakeInput final : public ByteReader {
 public:
  explicit FakeInput(std::shared_ptr<FakeInputState> state) : state_(std::move(state)) {}
  Task<Result<std::size_t>> read_some(std::span<char> buffer) override {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->chunks.empty()) {
          std::string& front = state->chunks.front();
          const std::size_t n = std::min(front.size(), buffer.size());
          std::copy_n(front.data(), n, buffer.data());
          front.erase(0, n);
          if (front.empty()) state->chunks.pop_front();
          co_return n;
        }
        if (state->ended) co_return std::size_t{0};
      }
      Status woken = co_await state->changed.wait();
      if (!woken) co_return fail("read cancelled", "cancelled");
    }
  }

 private:
  std::shared_ptr<FakeInputState> state_;
};

struct FakeOutputState {
  std::mutex mutex;
  std::string written;
  std::size_t lines_taken = 0;
  std::size_t max_chunk = 1 << 20;  // bytes taken per write
  bool blocked = false;             // while set, writes take nothing and wait
  int writes = 0;
  AsyncEvent output_changed;  // consumed by the test reading lines
  AsyncEvent unblocked;
};

class FakeOutput final : public ByteWriter {
 public:
  explicit FakeOutput(std::shared_ptr<FakeOutputState> state) : state_(std::move(state)) {}
  Task<Result<std::size_t>> write_some(std::span<const char> bytes) override {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        ++state->writes;
        if (!state->blocked) {
          const std::size_t n = std::min(bytes.size(), state->max_chunk);
          state->written.append(bytes.data(), n);
          state->output_changed.set();
          co_return n;
        }
      }
      Status woken = co_await state->unblocked.wait();
      if (!woken) co_return fail("write cancelled", "cancelled");
    }
  }
  Task<Status> flush() override { co_return Status{}; }

 private:
  std::shared_ptr<FakeOutputState> state_;
};

// Both ends, as a test drives them.
struct FakeStreams {
  std::shared_ptr<FakeInputState> input = std::make_shared<FakeInputState>();
  std::shared_ptr<FakeOutputState> output = std::make_shared<FakeOutputState>();

  std::unique_ptr<ByteReader> reader() const { return std::make_unique<FakeInput>(input); }
  std::unique_ptr<ByteWriter> writer() const { return std::make_unique<FakeOutput>(output); }

  void feed(std::string bytes) const {
    std::lock_guard lock(input->mutex);
    input->chunks.push_back(std::move(bytes));
    input->changed.set();
  }
  void feed_json(const nlohmann::json& message) const { feed(message.dump() + "\n"); }
  void end_input() const {
    std::lock_guard lock(input->mutex);
    input->ended = true;
    input->changed.set();
  }
  std::string written() const {
    std::lock_guard lock(output->mutex);
    return output->written;
  }
  // The next whole output line, once it has been written.
  Task<std::string> next_line() const {
    auto state = output;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        std::size_t start = 0;
        std::size_t index = 0;
        for (std::size_t line = 0; line <= state->lines_taken; ++line) {
          index = state->written.find('\n', start);
          if (index == std::string::npos) break;
          if (line == state->lines_taken) {
            ++state->lines_taken;
            co_return state->written.substr(start, index - start);
          }
          start = index + 1;
        }
      }
      (void)co_await state->output_changed.wait();
    }
  }
  Task<nlohmann::json> next_message() const {
    std::string line = co_await next_line();
    co_return nlohmann::json::parse(line);
  }
};

// A transport whose every send fails with the error it was given, as a lower layer reports it.
class FailingTransport final : public McpTransport {
 public:
  explicit FailingTransport(Error error) : error_(std::move(error)) {}
  Task<std::optional<McpMessage>> receive() override { co_return std::nullopt; }
  Task<Status> send(nlohmann::json) override { co_return std::unexpected(error_); }
  Task<void> close() override { co_return; }

 private:
  Error error_;
};

}  // namespace tavrin::mcp::server_fakes
