// The MCP server's line framing and message model, fed what any client may send on standard input.
// Every message handed on is a JSON-RPC message, everything written back is one JSON answer per line,
// and cutting the input differently changes neither.
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "fuzz/byte_streams.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"
#include "mcp/protocol.hpp"
#include "mcp/stdio.hpp"

namespace mcp = tavrin::mcp;

namespace {

// A line cap of 4 KiB, through the same code as the program's 64 MiB one, so the fuzzer reaches it.
constexpr std::size_t kLineCap = 4096;

tavrin::fuzz::Received receive_all(std::vector<std::string> pieces) {
  tavrin::fuzz::Received out;
  mcp::StdioTransport transport(std::make_unique<tavrin::fuzz::PiecesReader>(std::move(pieces)),
                                std::make_unique<tavrin::fuzz::StringWriter>(out.written), kLineCap);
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
  tavrin::fuzz::check_whole_and_cut(data, size, receive_all);
  return 0;
}
