// The MCP server's line framing and message model, fed what any client may send on standard input.
// Every message handed on is a JSON-RPC message, everything written back is one JSON answer per line,
// and cutting the input differently changes neither.
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"
#include "mcp/protocol.hpp"
#include "mcp/stdio.hpp"

namespace mcp = tavrin::mcp;

namespace {

class PiecesReader final : public mcp::ByteReader {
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

class StringWriter final : public mcp::ByteWriter {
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

struct Received {
  std::vector<std::string> messages;
  std::string written;
};

// A line cap of 4 KiB, through the same code as the program's 64 MiB one, so the fuzzer reaches it.
constexpr std::size_t kLineCap = 4096;

Received receive_all(std::vector<std::string> pieces) {
  Received out;
  mcp::StdioTransport transport(std::make_unique<PiecesReader>(std::move(pieces)),
                                std::make_unique<StringWriter>(out.written), kLineCap);
  tavrin::run_current_thread([&]() -> tavrin::Task<void> {
    while (auto message = co_await transport.receive()) {
      FUZZ_CHECK(mcp::is_valid_jsonrpc_message(message->body));
      FUZZ_CHECK(message->is_request() || message->is_notification() || message->method().empty());
      (void)mcp::missing_meta_fields(message->body.value("params", nlohmann::json::object()).value(
          "_meta", nlohmann::json::object()));
      if (message->body.contains("params") && message->body["params"].is_object() &&
          message->body["params"].contains("protocolVersion") && message->body["params"]["protocolVersion"].is_string()) {
        (void)mcp::negotiate_protocol_version(message->body["params"]["protocolVersion"].get<std::string>());
      }
      out.messages.push_back(message->body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    FUZZ_CHECK(!co_await transport.receive());
  }());
  return out;
}

}  // namespace

TAVRIN_FUZZ_TARGET(mcp_stdio) {
  if (size == 0) return 0;
  const std::string_view input = tavrin::fuzz::as_text(data + 1, size - 1);
  const Received whole = receive_all({std::string(input)});
  const Received cut_up = receive_all(tavrin::fuzz::cut(input, data[0], 64));
  FUZZ_CHECK(whole.messages == cut_up.messages);
  FUZZ_CHECK(whole.written == cut_up.written);
  std::string_view written(whole.written);
  while (!written.empty()) {
    const auto end = written.find('\n');
    FUZZ_CHECK(end != std::string_view::npos);
    FUZZ_CHECK(tavrin::parse_json_strict(written.substr(0, end)).has_value());
    written.remove_prefix(end + 1);
  }
  return 0;
}
