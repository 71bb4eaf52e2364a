#include "mcp/client/line_transport.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "mcp/client/jsonrpc.hpp"

namespace tavrin::mcp::client {

Task<Result<std::size_t>> LimitedReader::read_some(std::span<char> buffer) {
  Result<std::size_t> n = co_await inner_->read_some(buffer);
  if (!n) co_return n;
  for (std::size_t i = 0; i < *n; ++i) {
    if (buffer[i] == '\n') {
      line_length_ = 0;
      continue;
    }
    if (line_length_ != UINT64_MAX) ++line_length_;
    if (line_length_ > kMaxChildLineBytes) co_return fail(kLineLimitText, "other");
  }
  co_return n;
}

LineTransport::LineTransport(std::unique_ptr<mcp::ByteReader> reader, std::unique_ptr<mcp::ByteWriter> writer,
                             std::shared_ptr<ProbeState> state)
    : reader_(std::move(reader)),
      state_(std::move(state)),
      output_(std::make_shared<mcp::LineOutput>(std::move(writer))) {}

namespace {
constexpr const char* kLineWriteZero = "failed to write line to transport";
}  // namespace

Task<Status> LineTransport::send(nlohmann::json message) {
  return mcp::LineOutput::send(output_, std::move(message), kLineWriteZero);
}

Task<std::optional<mcp::McpMessage>> LineTransport::receive() {
  for (;;) {
    const std::size_t newline = buffer_.find('\n', searched_);
    if (newline == std::string::npos) {
      if (ended_) co_return std::nullopt;
      if (buffer_.size() > kMaxFrameBytes) {
        discarding_ = true;
        buffer_.clear();
      }
      searched_ = buffer_.size();
      char chunk[8192];
      Result<std::size_t> n = co_await reader_->read_some(std::span<char>(chunk, sizeof chunk));
      if (!n) {
        Logger("mcp-probe").line(LogLevel::info, "child output ended: " + n.error().what(), LogReach::log_only);
        if (state_ && n.error().message() == kLineLimitText) {
          std::lock_guard lock(state_->mutex);
          state_->check_failure = kAnswerTooLargeText;
        }
        ended_ = true;
        buffer_.clear();
      } else if (*n == 0) {
        ended_ = true;
        // The output's last line counts without its line feed; the tail of a dropped one does not.
        if (std::exchange(discarding_, false) || buffer_.empty()) {
          buffer_.clear();
        } else {
          buffer_ += '\n';
        }
      } else {
        buffer_.append(chunk, *n);
      }
      continue;
    }
    std::string line = buffer_.substr(0, newline);
    buffer_.erase(0, newline + 1);
    searched_ = 0;
    if (std::exchange(discarding_, false)) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    if (line.empty()) continue;
    Result<nlohmann::json> parsed = parse_json(line);
    if (!parsed) continue;
    if (auto kind = message_kind(*parsed)) {
      if (*kind == MessageKind::notification) continue;
      co_return mcp::McpMessage{std::move(*parsed), nullptr};
    }
    // A broken notification gets no answer, as a notification never does.
    if (parsed->is_object() && parsed->contains("method") && (*parsed)["method"].is_string() && !parsed->contains("id")) {
      continue;
    }
    nlohmann::json reply = {{"jsonrpc", "2.0"}, {"error", {{"code", -32600}, {"message", "Invalid request"}}}};
    // After close() the reply has nowhere to go; reading goes on regardless.
    Task<Status> answering = mcp::LineOutput::write(output_, reply.dump() + "\n", kLineWriteZero);
    (void)co_await std::move(answering);
  }
}

Task<void> LineTransport::close() { return mcp::LineOutput::close(output_); }

std::unique_ptr<mcp::ByteReader> pipe_reader(const Executor& executor, platform::UniqueFd fd) {
  return mcp::open_descriptor_reader(executor, fd.get());  // `fd` itself closes here; the stream keeps a copy
}

std::unique_ptr<mcp::ByteWriter> pipe_writer(const Executor& executor, platform::UniqueFd fd) {
  return mcp::open_descriptor_writer(executor, fd.get());
}

}  // namespace tavrin::mcp::client
