// The innermost layers of the MCP server's transport stack: line-framed JSON-RPC over a byte reader and
// writer, and a guard that turns an output nobody reads into a failure instead of a hang.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "core/async_mutex.hpp"
#include "core/cancellation.hpp"
#include "mcp/server_transport.hpp"

namespace tavrin::mcp {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Bytes read into `buffer`; 0 at the end of input.
  virtual Task<Result<std::size_t>> read_some(std::span<char> buffer) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // How many bytes were taken.
  virtual Task<Result<std::size_t>> write_some(std::span<const char> bytes) = 0;
  virtual Task<Status> flush() = 0;
  // What the writer takes at once without waiting: bytes taken, 0 when it would have to wait (or cannot
  // tell, the default), or the failure. Lets a caller skip the machinery of a wait it does not need.
  virtual Result<std::size_t> write_now(std::span<const char> bytes) {
    (void)bytes;
    return std::size_t{0};
  }
  // Whether flush() has nothing to wait for: the bytes written are already out.
  virtual bool flushes_nothing() const { return false; }
};

// The process's standard input and output as asynchronous streams of the current runtime.
std::unique_ptr<ByteReader> open_stdin_reader(const Executor& executor);
std::unique_ptr<ByteWriter> open_stdout_writer(const Executor& executor);
// Any descriptor (a pipe to a child, say) the same way. The stream works on a copy of `fd`; the caller
// closes its own.
std::unique_ptr<ByteReader> open_descriptor_reader(const Executor& executor, int fd);
std::unique_ptr<ByteWriter> open_descriptor_writer(const Executor& executor, int fd);

// Fails a write or flush that makes no progress for `stall_limit`, and any write once `shutdown` fired;
// a stalled or failed write fires `shutdown`. Error codes: "broken_pipe", "timed_out", or the inner one.
class OutputStallGuard final : public ByteWriter {
 public:
  OutputStallGuard(std::unique_ptr<ByteWriter> inner, std::chrono::steady_clock::duration stall_limit,
                   CancellationSignal shutdown);
  Task<Result<std::size_t>> write_some(std::span<const char> bytes) override;
  Task<Status> flush() override;

 private:
  std::unique_ptr<ByteWriter> inner_;
  std::chrono::steady_clock::duration stall_limit_;
  CancellationSignal shutdown_;
};

// The error code of a message that could not be printed: nothing of it reached the output.
inline constexpr const char* kUnprintableMessageCode = "json_print";

// The writing side of a line-framed transport, shared with the tasks that send on it. Each write holds the
// lock until its text is out whole and flushed, so lines never interleave.
class LineOutput {
 public:
  explicit LineOutput(std::unique_ptr<ByteWriter> writer) : writer_(std::move(writer)) {}
  // Fails with "Transport is closed" (code "not_connected") once closed, and with `zero_write_text` (code
  // "write_zero") when the writer takes no byte.
  static Task<Status> write(std::shared_ptr<LineOutput> output, std::string text, const char* zero_write_text);
  // `message` as one line; fails with code kUnprintableMessageCode when it cannot be printed.
  static Task<Status> send(std::shared_ptr<LineOutput> output, nlohmann::json message, const char* zero_write_text);
  // Drops the writer once the write under way is done.
  static Task<void> close(std::shared_ptr<LineOutput> output);

 private:
  AsyncMutex lock_;
  std::unique_ptr<ByteWriter> writer_;  // empty once closed
};

// The server reads lines of any length: its one client is the agent runtime, whose tool arguments may be
// large. A smaller bound drops a longer line like a line that is not JSON, without holding it whole.
inline constexpr std::size_t kMaxMcpLineBytes = std::numeric_limits<std::size_t>::max();

// One JSON text per line. A well-formed line that is not a message (or one nested too deep to read) is
// answered "Invalid request" without an id; lines that are not JSON are dropped. Sends are serialised
// under one lock held until the frame is flushed.
class StdioTransport final : public McpTransport {
 public:
  StdioTransport(std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer,
                 std::size_t max_line_bytes = kMaxMcpLineBytes);
  Task<std::optional<McpMessage>> receive() override;
  Task<Status> send(nlohmann::json message) override;
  Task<void> close() override;

 private:
  std::unique_ptr<ByteReader> reader_;
  std::size_t max_line_bytes_;
  std::string buffer_;
  bool discarding_ = false;  // inside a line that outgrew the cap
  std::size_t searched_ = 0;
  bool input_ended_ = false;
  std::shared_ptr<LineOutput> output_;
};

}  // namespace tavrin::mcp
