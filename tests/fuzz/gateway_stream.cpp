// The gateway's streaming relays, provider bytes in and client events out. The first byte picks the relay
// (chat-completions lines, Responses events turned into chat chunks, Responses passed through) and how
// the upstream is cut. Every chat stream ends with exactly one end marker, gives only whole "data: "
// events, writes one usage row, and says the same whichever way the upstream was cut; the Responses relay
// hands on the bytes unchanged.
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/sse.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"
#include "models/routing/stream.hpp"

namespace routing = tavrin::models::routing;

namespace {

routing::UpstreamReader scripted(std::vector<std::string> chunks) {
  auto queue = std::make_shared<std::deque<std::string>>(chunks.begin(), chunks.end());
  return [queue]() -> tavrin::Task<tavrin::Result<std::optional<std::string>>> {
    if (queue->empty()) co_return std::optional<std::string>();
    std::string next = std::move(queue->front());
    queue->pop_front();
    co_return std::optional<std::string>(std::move(next));
  };
}

struct Relayed {
  std::string text;
  int rows = 0;
};

Relayed chat(std::vector<std::string> chunks, bool responses_events) {
  Relayed out;
  routing::ChatRelaySetup setup;
  setup.sink = [&out](routing::RequestMetrics) -> tavrin::Task<tavrin::Status> {
    ++out.rows;
    co_return tavrin::Status{};
  };
  setup.upstream = scripted(std::move(chunks));
  setup.responses_events = responses_events;
  routing::ChatStreamRelay relay(std::move(setup));
  tavrin::run_current_thread([&]() -> tavrin::Task<void> {
    while (auto text = co_await relay.next()) {
      // Each text the caller gets is whole events.
      FUZZ_CHECK(text->empty() || text->ends_with("\n\n"));
      out.text += *text;
    }
  }());
  return out;
}

// Read as the caller's event-stream reader reads it: whole "data: " events, the end marker last and only
// there.
void check_chat_events(const std::string& text) {
  FUZZ_CHECK(text.ends_with(routing::kDoneMarker));
  std::string_view rest(text);
  while (!rest.empty()) {
    FUZZ_CHECK(rest.starts_with("data: "));
    const auto end = rest.find("\n\n");
    FUZZ_CHECK(end != std::string_view::npos);
    rest.remove_prefix(end + 2);
  }
  tavrin::SseParser reader;
  const auto events = reader.feed(text);
  FUZZ_CHECK(reader.status().has_value() && !events.empty());
  for (std::size_t k = 0; k < events.size(); ++k) {
    FUZZ_CHECK((events[k].data == "[DONE]") == (k + 1 == events.size()));
  }
}

}  // namespace

TAVRIN_FUZZ_TARGET(gateway_stream) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view upstream = tavrin::fuzz::as_text(data + 1, size - 1);
  const auto pieces = tavrin::fuzz::cut(upstream, mode);

  if (mode % 3 == 2) {
    std::string passed;
    routing::ResponsesRelaySetup setup;
    setup.sink = [](routing::RequestMetrics) -> tavrin::Task<tavrin::Status> { co_return tavrin::Status{}; };
    setup.upstream = scripted(pieces);
    setup.content_type = "text/event-stream";
    routing::ResponsesStreamRelay relay(std::move(setup));
    bool failed = false;
    tavrin::run_current_thread([&]() -> tavrin::Task<void> {
      for (;;) {
        auto next = co_await relay.next();
        if (!next) {
          failed = true;
          break;
        }
        if (!*next) break;
        passed += **next;
      }
    }());
    if (!failed) FUZZ_CHECK(passed == upstream);
    return 0;
  }

  const bool responses_events = mode % 3 == 1;
  const Relayed cut_up = chat(pieces, responses_events);
  check_chat_events(cut_up.text);
  FUZZ_CHECK(cut_up.rows == 1);
  const Relayed whole = chat({std::string(upstream)}, responses_events);
  FUZZ_CHECK(whole.text == cut_up.text);
  return 0;
}
