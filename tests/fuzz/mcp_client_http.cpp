// The MCP client's streamable HTTP against a server that answers anything: the status, the media type,
// the session header and the body (sent chunked, cut where the input says) come from the input, and the
// client's handshake, discovery, request or notification POST classifies it, then reads an event stream
// to its end. An answer taken as a message is a JSON-RPC message, and a stream ends in its end or in a
// failure that says why. The loopback server is the tests' scripted one.
#include <array>
#include <memory>

#include <nlohmann/json.hpp>

#include "codex/custom_mcp_http_client.hpp"
#include "core/runtime.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/loopback_server.hpp"
#include "mcp/client/http_transport.hpp"
#include "mcp/client/jsonrpc.hpp"

namespace mcp_client = tavrin::mcp::client;
using nlohmann::json;

TAVRIN_FUZZ_TARGET(mcp_client_http) {
  if (size < 4) return 0;
  static constexpr std::array<int, 9> kStatuses = {200, 200, 202, 400, 404, 405, 500, 401, 302};
  static constexpr std::array<std::string_view, 5> kTypes = {"application/json", "text/event-stream",
                                                             "Text/Event-Stream; charset=utf-8", "text/plain", ""};
  const int status = kStatuses[data[0] % kStatuses.size()];
  const std::string_view type = kTypes[data[1] % kTypes.size()];
  const bool answer_session = data[1] / kTypes.size() % 2 == 1;
  const std::array<json, 4> kMessages = {
      mcp_client::request_message(mcp_client::RequestId(std::int64_t{1}), "initialize", json::object()),
      mcp_client::request_message(mcp_client::RequestId(std::string("tavrin-probe-discover-0")), "server/discover",
                                  json::object()),
      mcp_client::request_message(mcp_client::RequestId(std::int64_t{2}), "tools/list", json::object()),
      mcp_client::notification_message("notifications/initialized")};
  const json& message = kMessages[data[2] % kMessages.size()];
  const std::optional<std::string> session =
      data[2] / kMessages.size() % 2 == 1 ? std::optional<std::string>("s0") : std::nullopt;
  const std::string_view body = tavrin::fuzz::as_text(data + 4, size - 4);

  tavrin::test::FakeReply reply{.status = status};
  if (!type.empty()) reply.headers.emplace_back("Content-Type", std::string(type));
  if (answer_session) reply.headers.emplace_back("Mcp-Session-Id", "s1");
  reply.chunks = tavrin::fuzz::cut(body, data[3], 64);
  if (reply.chunks.empty()) reply.body = "";
  auto& host = tavrin::fuzz::loopback_server();
  static unsigned serial = 0;
  const std::string path = "/mcp/" + std::to_string(++serial);
  host.on("POST", path, std::move(reply));

  auto http = tavrin::codex::build_custom_mcp_http_client(host.url(path), {}, std::chrono::seconds(30), nullptr);
  FUZZ_CHECK(http.has_value());
  mcp_client::ProbeHttpClient client(std::move(*http), tavrin::CancellationSignal(),
                                     std::make_shared<mcp_client::HttpProbeNote>());
  tavrin::run_current_thread([&]() -> tavrin::Task<void> {
    auto outcome = co_await client.post_client_message(host.url(path), message, session, std::nullopt, {});
    if (!outcome) {
      FUZZ_CHECK(!outcome.error().text.empty());
      co_return;
    }
    if (outcome->kind == mcp_client::PostAnswer::Kind::message) {
      FUZZ_CHECK(mcp_client::message_kind(outcome->message).has_value());
    }
    if (outcome->kind != mcp_client::PostAnswer::Kind::stream) co_return;
    FUZZ_CHECK(outcome->stream != nullptr);
    for (;;) {
      auto event = co_await outcome->stream->next();
      if (!event) {
        FUZZ_CHECK(!event.error().text.empty());
        break;
      }
      if (!*event) break;
    }
  }());
  return 0;
}
