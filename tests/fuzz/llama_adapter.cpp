// The llama.cpp adapter: the caller's Responses request rewritten for the local server, then the local
// server's reply (streamed or whole) turned back into the caller's tools. The input is the request JSON,
// a NUL byte, then the reply bytes. Whatever they hold, the rewritten request writes out as JSON, and
// the stream rewriter says the same whichever way the reply was cut.
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"
#include "models/routing/llama_compat/mod.hpp"
#include "models/routing/llama_compat/request.hpp"
#include "models/routing/llama_compat/response.hpp"
#include "models/routing/llama_compat/tool_calls.hpp"

namespace compat = tavrin::models::routing::llama_compat;

namespace {

std::string rewrite_stream(const compat::CompatToolMaps& maps, const compat::CompatRules& rules,
                           const std::vector<std::string>& pieces) {
  compat::LlamaStreamRewriter rewriter(maps, rules);
  std::string out;
  for (const auto& piece : pieces) out += rewriter.split_sse_events(piece);
  out += rewriter.finish();
  return out;
}

}  // namespace

TAVRIN_FUZZ_TARGET(llama_adapter) {
  const auto [request, reply] = tavrin::fuzz::split_once(tavrin::fuzz::as_text(data, size), std::string_view("\0", 1));
  auto parsed = tavrin::parse_ordered_json_strict(request);
  if (!parsed || !parsed->is_object()) return 0;
  compat::CompatRules rules;
  // The rule switches come from the environment; the request's first byte stands in for rule 14's.
  rules.set(14, !request.empty() && (request.back() & 1) != 0);

  nlohmann::json body = tavrin::to_plain_json(*parsed);
  auto [state, stats] = compat::adapt_llama_request(body, rules);
  (void)compat::compat_request_summary(stats);
  const std::string sent = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  FUZZ_CHECK(tavrin::parse_json(sent).has_value());

  const std::string whole = rewrite_stream(state.maps, rules, {std::string(reply)});
  const std::string cut_up = rewrite_stream(state.maps, rules, tavrin::fuzz::cut(reply, static_cast<std::uint8_t>(size)));
  FUZZ_CHECK(whole == cut_up);

  if (auto restored = compat::restore_local_reply(reply, state.maps, rules)) {
    FUZZ_CHECK(tavrin::parse_json(*restored).has_value());
  }
  (void)compat::context_overflow_events(reply);
  return 0;
}
