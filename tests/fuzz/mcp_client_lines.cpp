// The MCP client's reading of a user's stdio server: what the child writes on its standard output, one
// JSON-RPC message per line, through the 1 MiB line cap. Every message handed on is a JSON-RPC message,
// every answer the client writes back is one JSON line, and cutting the output differently changes
// neither.
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "fuzz/byte_streams.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"
#include "mcp/client/jsonrpc.hpp"
#include "mcp/client/line_transport.hpp"

namespace mcp_client = tavrin::mcp::client;

namespace {

tavrin::fuzz::Received receive_client_lines(std::vector<std::string> pieces) {
  tavrin::fuzz::Received out;
  auto reader = std::make_unique<mcp_client::LimitedReader>(std::make_unique<tavrin::fuzz::PiecesReader>(std::move(pieces)));
  mcp_client::LineTransport transport(std::move(reader), std::make_unique<tavrin::fuzz::StringWriter>(out.written));
  tavrin::run_current_thread([&]() -> tavrin::Task<void> {
    while (auto message = co_await transport.receive()) {
      FUZZ_CHECK(mcp_client::message_kind(message->body).has_value());
      out.messages.push_back(message->body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    FUZZ_CHECK(!co_await transport.receive());
  }());
  return out;
}

}  // namespace

TAVRIN_FUZZ_TARGET(mcp_client_lines) {
  tavrin::fuzz::check_whole_and_cut(data, size, receive_client_lines);
  return 0;
}
