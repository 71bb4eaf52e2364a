// The answer side of the llama.cpp compatibility adapter for a streamed reply: the relayed bytes cut into
// server-sent events, each event rewritten (calls given back their caller's names, reasoning deltas given a
// content index, a reasoning item the server leaves open closed when the next item starts) and everything
// else passed on byte for byte.
//
//   UpstreamReader relayed = wrap_llama_stream(upstream_reader(std::move(body)), prepared.tool_maps, rules);
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/routing/llama_compat/mod.hpp"
#include "models/routing/llama_compat/tool_calls.hpp"
#include "models/routing/stream.hpp"

namespace tavrin::models::routing::llama_compat {

struct LlamaReplyStats {
  std::uint64_t calls_restored = 0;
  std::uint64_t freeform_calls = 0;
  std::uint64_t reasoning_deltas_indexed = 0;
  std::uint64_t reasoning_closed_early = 0;
  std::uint64_t late_reasoning_deltas_dropped = 0;
  std::uint64_t params_restored = 0;
};
std::optional<std::string> reply_summary(const LlamaReplyStats& stats);

// A reasoning item the server opened and has not finished yet.
struct OpenReasoningItem {
  std::string id;
  std::string text;
  nlohmann::json item;
};
// The done form of an open item: without `status`, with the collected text as its content.
nlohmann::json close_reasoning_item(const OpenReasoningItem& open);

// The rewriting state of one relayed answer.
class LlamaStreamRewriter {
 public:
  LlamaStreamRewriter(CompatToolMaps maps, CompatRules rules);

  // The output for the events the chunk completes (possibly nothing).
  std::string split_sse_events(std::string_view chunk);
  // The bytes to send for one event given without its separator.
  std::string rewrite_sse_event(std::string_view text);
  // At the upstream's end: the output of what is still pending when it is more than blank space.
  std::string finish();

  const LlamaReplyStats& stats() const { return stats_; }

 private:
  CompatToolMaps maps_;
  CompatRules rules_;
  std::string pending_;
  std::optional<OpenReasoningItem> open_;
  std::set<std::string> closed_ids_;
  LlamaReplyStats stats_;
};

// The relayed reply through the rewriter. An upstream error is passed on and ends the stream; at a normal
// end the reply summary is logged once.
UpstreamReader wrap_llama_stream(UpstreamReader upstream, CompatToolMaps maps, CompatRules rules);

}  // namespace tavrin::models::routing::llama_compat
