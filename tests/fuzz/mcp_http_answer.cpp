// What a user's own HTTP MCP server answers the custom-MCP relay: one JSON message or a batch, or an
// event stream of messages cut anywhere by the network (the first byte picks which and how). Each
// message the relay takes is one it can write downstream and that reads back as itself, and the stream
// gives the same messages however it is cut.
#include <nlohmann/json.hpp>

#include "codex/mcp_http_transport.hpp"
#include "core/json.hpp"
#include "core/sse.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"

namespace codex = tavrin::codex;

namespace {

std::vector<nlohmann::json> stream_messages(const std::vector<std::string>& chunks) {
  std::vector<nlohmann::json> messages;
  tavrin::SseParser parser;
  for (const std::string& chunk : chunks) {
    parser.feed(chunk, [&](tavrin::SseEvent&& event) {
      if (auto message = codex::streamable_event_message(event)) messages.push_back(std::move(*message));
    });
  }
  return messages;
}

void check_written(const std::vector<nlohmann::json>& messages) {
  for (const nlohmann::json& message : messages) {
    const std::string line = message.dump();
    auto again = tavrin::parse_json(line);
    FUZZ_CHECK(again.has_value() && *again == message);
  }
}

}  // namespace

TAVRIN_FUZZ_TARGET(mcp_http_answer) {
  if (size == 0) return 0;
  const std::string_view body = tavrin::fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_written(codex::streamable_json_answer(body));
    return 0;
  }
  const auto whole = stream_messages({std::string(body)});
  check_written(whole);
  FUZZ_CHECK(stream_messages(tavrin::fuzz::cut(body, data[0])) == whole);
  return 0;
}
