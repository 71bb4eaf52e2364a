// The MCP client's standing event stream within a session: the GET that opens it is answered with the
// status, media type and body (sent chunked, cut where the input says) from the input, and its events
// are read to the end as the streamable HTTP transport reads them; then the session's DELETE is answered
// with a status from the input. A stream that opens gives events or an end or a failure that says why,
// and the data of each event, when it parses, is a message of some kind or is left out.
#include <array>
#include <memory>

#include <nlohmann/json.hpp>

#include "codex/custom_mcp_http_client.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/loopback_server.hpp"
#include "mcp/client/http_transport.hpp"
#include "mcp/client/jsonrpc.hpp"

namespace mcp_client = tavrin::mcp::client;

TAVRIN_FUZZ_TARGET(mcp_client_stream) {
  if (size < 4) return 0;
  static constexpr std::array<int, 8> kStatuses = {200, 200, 405, 404, 400, 500, 202, 204};
  static constexpr std::array<std::string_view, 4> kTypes = {"text/event-stream", "text/event-stream; charset=utf-8",
                                                             "application/json", ""};
  const int status = kStatuses[data[0] % kStatuses.size()];
  const std::string_view type = kTypes[data[1] % kTypes.size()];
  const int delete_status = kStatuses[data[2] % kStatuses.size()];
  const std::string_view body = tavrin::fuzz::as_text(data + 4, size - 4);

  auto& host = tavrin::fuzz::loopback_server();
  static unsigned serial = 0;
  const std::string path = "/mcp/" + std::to_string(++serial);
  tavrin::test::FakeReply reply{.status = status};
  if (!type.empty()) reply.headers.emplace_back("Content-Type", std::string(type));
  reply.chunks = tavrin::fuzz::cut(body, data[3], 64);
  if (reply.chunks.empty()) reply.body = "";
  host.on("GET", path, std::move(reply));
  host.on("DELETE", path, tavrin::test::FakeReply{.status = delete_status});

  auto http = tavrin::codex::build_custom_mcp_http_client(host.url(path), {}, std::chrono::seconds(30), nullptr);
  FUZZ_CHECK(http.has_value());
  mcp_client::ProbeHttpClient client(std::move(*http), tavrin::CancellationSignal(),
                                     std::make_shared<mcp_client::HttpProbeNote>());
  tavrin::run_current_thread([&]() -> tavrin::Task<void> {
    const std::string url = host.url(path);
    auto opening = client.open_server_stream(url, "s0", std::nullopt, std::nullopt, {});
    auto opened = co_await std::move(opening);
    if (!opened) {
      FUZZ_CHECK(!opened.error().text.empty());
    } else {
      FUZZ_CHECK(*opened != nullptr);
      for (;;) {
        auto reading = (*opened)->next();
        auto event = co_await std::move(reading);
        if (!event) {
          FUZZ_CHECK(!event.error().text.empty());
          break;
        }
        if (!*event) break;
        const std::string_view text = tavrin::trim_unicode_space((*event)->data);
        if (auto message = tavrin::parse_json(text)) (void)mcp_client::message_kind(*message);
      }
    }
    auto removing = client.delete_server_session(url, "s0", std::nullopt, {});
    auto removed = co_await std::move(removing);
    if (!removed) FUZZ_CHECK(!removed.error().text.empty());
  }());
  return 0;
}
