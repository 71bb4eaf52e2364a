// The event-stream parser every provider and model stream goes through. The first byte picks where the
// stream is cut into chunks: however it is cut, the events, the last id and the retry value are the same,
// and no event carries more data than the limit.
#include <vector>

#include "core/sse.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

struct Outcome {
  std::vector<tavrin::SseEvent> events;
  std::string last_id;
  std::optional<std::uint64_t> retry;
  bool ok = true;
  bool partial = false;
};

Outcome read_in_chunks(std::string_view stream, std::size_t chunk) {
  tavrin::SseParser parser;
  Outcome out;
  while (!stream.empty()) {
    const auto part = stream.substr(0, chunk);
    stream.remove_prefix(part.size());
    for (auto& event : parser.feed(part)) out.events.push_back(std::move(event));
  }
  out.last_id = parser.last_event_id();
  out.retry = parser.retry();
  out.ok = parser.status().has_value();
  out.partial = parser.has_partial_event();
  return out;
}

}  // namespace

TAVRIN_FUZZ_TARGET(sse) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 7;
  const std::string_view stream = tavrin::fuzz::as_text(data + 1, size - 1);

  const Outcome whole = read_in_chunks(stream, stream.size() + 1);
  const Outcome cut = read_in_chunks(stream, chunk);
  FUZZ_CHECK(whole.events == cut.events);
  FUZZ_CHECK(whole.last_id == cut.last_id);
  FUZZ_CHECK(whole.retry == cut.retry);
  FUZZ_CHECK(whole.ok == cut.ok);
  FUZZ_CHECK(whole.partial == cut.partial);
  const tavrin::SseLimits limits;
  for (const auto& event : whole.events) FUZZ_CHECK(event.data.size() <= limits.max_event_data);
  return 0;
}
