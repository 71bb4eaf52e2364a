#include "mcp/stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavrin::mcp {

namespace asio = boost::asio;

bool McpMessage::is_request() const { return body.contains("method") && body.contains("id"); }
bool McpMessage::is_notification() const { return body.contains("method") && !body.contains("id"); }
std::string McpMessage::method() const {
  auto it = body.find("method");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_valid_jsonrpc_message(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto version = value.find("jsonrpc");
  if (version == value.end() || *version != "2.0") return false;
  auto id = value.find("id");
  const bool has_id = id != value.end();
  if (has_id && !id->is_string() && !id->is_number_integer()) return false;
  if (auto method = value.find("method"); method != value.end()) {
    if (!method->is_string()) return false;
    auto params = value.find("params");
    return params == value.end() || params->is_object() || params->is_null();
  }
  if (!has_id) return false;
  if (value.contains("result")) return true;
  auto error = value.find("error");
  return error != value.end() && error->is_object() && error->contains("code") &&
         (*error)["code"].is_number_integer() && error->contains("message") && (*error)["message"].is_string();
}

namespace {

// Standard input or output as a non-blocking descriptor on the runtime; a regular file (which epoll
// refuses) is read or written with plain blocking calls, which never wait long on a file.
class DescriptorStream final : public ByteReader, public ByteWriter {
 public:
  DescriptorStream(const Executor& executor, int fd) : descriptor_(executor) {
    const int copy = ::dup(fd);
    if (copy < 0) return;
    boost::system::error_code ec;
    descriptor_.assign(copy, ec);
    if (ec) {
      plain_fd_ = copy;
      return;
    }
    descriptor_.non_blocking(true, ec);
  }
  ~DescriptorStream() override {
    if (plain_fd_ >= 0) ::close(plain_fd_);
  }

  Task<Result<std::size_t>> read_some(std::span<char> buffer) override {
    if (plain_fd_ >= 0) {
      const int fd = plain_fd_;
      auto work = [fd, buffer]() -> Result<std::size_t> {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) return fail(std::strerror(errno), "read_failed");
        return static_cast<std::size_t>(n);
      };
      co_return co_await run_blocking(std::move(work));
    }
    if (!descriptor_.is_open()) co_return fail("standard stream unavailable", "read_failed");
    boost::system::error_code ec;
    const std::size_t n = co_await descriptor_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(ec.message(), "read_failed");
    co_return n;
  }

  Task<Result<std::size_t>> write_some(std::span<const char> bytes) override {
    if (plain_fd_ >= 0) {
      const ssize_t n = ::write(plain_fd_, bytes.data(), bytes.size());
      if (n < 0) co_return fail(std::strerror(errno), "write_failed");
      co_return static_cast<std::size_t>(n);
    }
    if (!descriptor_.is_open()) co_return fail("standard stream unavailable", "write_failed");
    boost::system::error_code ec;
    const std::size_t n = co_await descriptor_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message(), ec == asio::error::broken_pipe ? "broken_pipe" : "write_failed");
    co_return n;
  }

  Result<std::size_t> write_now(std::span<const char> bytes) override {
    const int fd = plain_fd_ >= 0 ? plain_fd_ : descriptor_.is_open() ? descriptor_.native_handle() : -1;
    if (fd < 0) return std::size_t{0};
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::size_t{0};
    return fail(std::strerror(errno), errno == EPIPE ? "broken_pipe" : "write_failed");
  }

  Task<Status> flush() override { co_return Status{}; }
  bool flushes_nothing() const override { return true; }

 private:
  asio::posix::stream_descriptor descriptor_;
  int plain_fd_ = -1;
};

Error shutting_down_error() { return Error("MCP transport is shutting down", "broken_pipe"); }

}  // namespace

std::unique_ptr<ByteReader> open_stdin_reader(const Executor& executor) {
  return open_descriptor_reader(executor, STDIN_FILENO);
}

std::unique_ptr<ByteWriter> open_stdout_writer(const Executor& executor) {
  return open_descriptor_writer(executor, STDOUT_FILENO);
}

std::unique_ptr<ByteReader> open_descriptor_reader(const Executor& executor, int fd) {
  return std::make_unique<DescriptorStream>(executor, fd);
}

std::unique_ptr<ByteWriter> open_descriptor_writer(const Executor& executor, int fd) {
  return std::make_unique<DescriptorStream>(executor, fd);
}

OutputStallGuard::OutputStallGuard(std::unique_ptr<ByteWriter> inner, std::chrono::steady_clock::duration stall_limit,
                                   CancellationSignal shutdown)
    : inner_(std::move(inner)), stall_limit_(stall_limit), shutdown_(std::move(shutdown)) {}

// Each completed inner operation ends the stretch without progress, so bounding every single
// operation by the limit bounds every stretch. A write the output takes at once is progress without a
// wait, so it needs no timer.
Task<Result<std::size_t>> OutputStallGuard::write_some(std::span<const char> bytes) {
  if (shutdown_.fired()) co_return std::unexpected(shutting_down_error());
  Result<std::size_t> at_once = inner_->write_now(bytes);
  if (!at_once) {
    shutdown_.fire();
    co_return at_once;
  }
  if (*at_once > 0) co_return at_once;
  auto write = inner_->write_some(bytes);
  Result<std::size_t> outcome = co_await with_timeout(std::move(write), stall_limit_);
  if (!outcome) {
    shutdown_.fire();
    if (outcome.error().code() == "timeout") {
      co_return fail("MCP output remained blocked for too long", "timed_out");
    }
  }
  co_return outcome;
}

Task<Status> OutputStallGuard::flush() {
  if (shutdown_.fired()) co_return std::unexpected(shutting_down_error());
  if (inner_->flushes_nothing()) co_return Status{};
  auto flushing = inner_->flush();
  Status outcome = co_await with_timeout(std::move(flushing), stall_limit_);
  if (!outcome) {
    shutdown_.fire();
    if (outcome.error().code() == "timeout") {
      co_return fail("MCP output remained blocked for too long", "timed_out");
    }
  }
  co_return outcome;
}

StdioTransport::StdioTransport(std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer,
                               std::size_t max_line_bytes)
    : reader_(std::move(reader)),
      max_line_bytes_(max_line_bytes),
      output_(std::make_shared<LineOutput>(std::move(writer))) {}

Task<Status> LineOutput::write(std::shared_ptr<LineOutput> output, std::string text, const char* zero_write_text) {
  AsyncMutex::Lock lock = co_await output->lock_.lock();
  if (!output->writer_) co_return fail("Transport is closed", "not_connected");
  std::span<const char> rest(text.data(), text.size());
  while (!rest.empty()) {
    Result<std::size_t> written = co_await output->writer_->write_some(rest);
    if (!written) co_return std::unexpected(written.error());
    if (*written == 0) co_return fail(zero_write_text, "write_zero");
    rest = rest.subspan(std::min(*written, rest.size()));
  }
  co_return co_await output->writer_->flush();
}

Task<Status> LineOutput::send(std::shared_ptr<LineOutput> output, nlohmann::json message, const char* zero_write_text) {
  std::string line;
  try {
    // A tool's output may hold bytes that are not UTF-8; the answer is still written, those bytes replaced.
    line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    co_return fail(e.what(), kUnprintableMessageCode);
  }
  line.push_back('\n');
  co_return co_await write(std::move(output), std::move(line), zero_write_text);
}

Task<void> LineOutput::close(std::shared_ptr<LineOutput> output) {
  AsyncMutex::Lock lock = co_await output->lock_.lock();
  output->writer_.reset();
}

namespace {
constexpr const char* kFrameWriteZero = "failed to write frame to transport";
}  // namespace

Task<Status> StdioTransport::send(nlohmann::json message) {
  return LineOutput::send(output_, std::move(message), kFrameWriteZero);
}

namespace {

// The reply names no request: the line's id, if it holds one, may be that of a request still in flight,
// which would then be answered twice.
std::string invalid_request_frame() {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"error", {{"code", -32600}, {"message", "Invalid request"}}}}.dump() +
         "\n";
}

}  // namespace

Task<std::optional<McpMessage>> StdioTransport::receive() {
  for (;;) {
    const std::size_t newline = buffer_.find('\n', searched_);
    std::optional<std::string> line;
    if (newline != std::string::npos) {
      if (discarding_) {
        // The rest of a line that outgrew the cap: dropped like any line that is not JSON.
        buffer_.erase(0, newline + 1);
        searched_ = 0;
        discarding_ = false;
        continue;
      }
      line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      searched_ = 0;
    } else if (input_ended_) {
      if (discarding_ || buffer_.empty() || buffer_ == "\r") co_return std::nullopt;
      line = std::exchange(buffer_, std::string());
      searched_ = 0;
    }
    if (!line) {
      if (buffer_.size() > max_line_bytes_) {
        discarding_ = true;
        buffer_.clear();
      }
      searched_ = buffer_.size();
      char chunk[65536];
      Result<std::size_t> n = co_await reader_->read_some(std::span<char>(chunk, sizeof chunk));
      if (!n || *n == 0) {
        input_ended_ = true;
      } else {
        buffer_.append(chunk, *n);
      }
      continue;
    }
    if (line->size() > max_line_bytes_) continue;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (line->starts_with("\xEF\xBB\xBF")) line->erase(0, 3);
    Result<nlohmann::json> parsed = parse_json(*line);
    if (parsed) {
      if (is_valid_jsonrpc_message(*parsed)) co_return McpMessage{std::move(*parsed), nullptr};
    } else if (parsed.error().code() == "json_too_deep") {
      // Nested past the reader's limit, yet well-formed: still no message, and answered as such.
      if (!parse_json_pruned(*line)) continue;
    } else {
      continue;  // not JSON at all: dropped without a word
    }
    // Well-formed but not a message: answered before anything else is read.
    std::string frame = invalid_request_frame();
    Status written = co_await LineOutput::write(output_, std::move(frame), kFrameWriteZero);
    if (!written) {
      input_ended_ = true;
      buffer_.clear();
      co_return std::nullopt;
    }
  }
}

Task<void> StdioTransport::close() { return LineOutput::close(output_); }

}  // namespace tavrin::mcp
