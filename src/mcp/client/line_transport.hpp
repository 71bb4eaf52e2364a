// The transport of an MCP server run as a child: one JSON-RPC message per line on its standard streams,
// with every line the child writes capped at 1 MiB, and the child's pipes as byte streams of the runtime.
//
//   auto reader = std::make_unique<LimitedReader>(pipe_reader(executor, std::move(tree.stdout_pipe)));
//   LineTransport transport(std::move(reader), pipe_writer(executor, std::move(tree.stdin_pipe)));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/async_mutex.hpp"
#include "mcp/client/checked_transport.hpp"
#include "mcp/server_transport.hpp"
#include "mcp/stdio.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::mcp::client {

inline constexpr std::uint64_t kMaxChildLineBytes = 1'048'576;
// The framing's own bound; the reader's cap keeps every line far below it.
inline constexpr std::size_t kMaxFrameBytes = 16'777'216;
inline constexpr const char* kLineLimitText = "MCP stdio frame exceeded the 1 MiB probe limit";
// What the user reads when a message of the server was cut off at the cap.
inline constexpr const char* kAnswerTooLargeText = "the server's answer is too large (over the 1 MiB limit of one message)";

// Counts the bytes since the last line feed across reads; the read that brings a line past the cap fails
// (code "other") and hands none of its bytes on.
class LimitedReader final : public mcp::ByteReader {
 public:
  explicit LimitedReader(std::unique_ptr<mcp::ByteReader> inner) : inner_(std::move(inner)) {}
  Task<Result<std::size_t>> read_some(std::span<char> buffer) override;

 private:
  std::unique_ptr<mcp::ByteReader> inner_;
  std::uint64_t line_length_ = 0;
};

// A read failure (the cap included) ends the input like the end of the stream; it is only logged, and a line
// over the cap is recorded in `state` (when given) as kAnswerTooLargeText. Notifications of the server are
// dropped as they are read: the client acts on none, and nothing of a flood of them is kept. A line that is
// JSON but no message is answered "Invalid request" without an id, unless it has the shape of a notification;
// a line that is not JSON is skipped.
class LineTransport final : public mcp::McpTransport {
 public:
  LineTransport(std::unique_ptr<mcp::ByteReader> reader, std::unique_ptr<mcp::ByteWriter> writer,
                std::shared_ptr<ProbeState> state = nullptr);
  Task<std::optional<mcp::McpMessage>> receive() override;
  // Fails with "Transport is closed" (code "not_connected") after close().
  Task<Status> send(nlohmann::json message) override;
  // Drops the writer, so the child reads the end of its input; what it still writes can be received.
  Task<void> close() override;

 private:
  std::unique_ptr<mcp::ByteReader> reader_;
  std::shared_ptr<ProbeState> state_;
  std::string buffer_;
  std::size_t searched_ = 0;
  bool discarding_ = false;
  bool ended_ = false;
  std::shared_ptr<mcp::LineOutput> output_;
};

// One end of a pipe as a stream of `executor`'s runtime.
std::unique_ptr<mcp::ByteReader> pipe_reader(const Executor& executor, platform::UniqueFd fd);
std::unique_ptr<mcp::ByteWriter> pipe_writer(const Executor& executor, platform::UniqueFd fd);

}  // namespace tavrin::mcp::client
