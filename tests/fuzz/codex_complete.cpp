// The ChatGPT account's Codex service's answer to one collected completion, as the bytes its server sends: the status line and
// head, then a body or a Responses event stream, cut into pieces where the first byte says, from a loopback
// upstream that closes after them. Whatever the bytes, the completion ends in a result or in a failure
// that says why, and never waits on the idle limits (the close ends every answer).
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/raw_upstream.hpp"
#include "models/routing/codex/complete.hpp"

namespace routing_codex = tavrin::models::routing::codex;

TAVRIN_FUZZ_TARGET(codex_complete) {
  if (size == 0) return 0;
  static tavrin::fuzz::RawUpstream upstream;
  upstream.answer(tavrin::fuzz::cut(tavrin::fuzz::as_text(data + 1, size - 1), data[0], 256));
  const routing_codex::CodexEndpoint endpoint{.base_url = upstream.url("/backend-api/codex"),
                                      .access_token = "token",
                                      .account_id = "account",
                                      .model = "fuzz-model"};
  // Long enough never to be reached; a wait on them would show as a slow input.
  const routing_codex::CodexStreamTimings timings{.first_chunk = std::chrono::seconds(20), .later_chunk = std::chrono::seconds(20)};
  const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}});
  tavrin::run_current_thread([&]() -> tavrin::Task<void> {
    auto completion = co_await routing_codex::codex_complete(endpoint, messages, std::nullopt, nlohmann::json::object(), timings);
    if (completion) co_return;
    FUZZ_CHECK(!completion.error().message.empty());
    FUZZ_CHECK(!completion.error().message.starts_with("codex complete stream: upstream stream: no data for"));
  }());
  return 0;
}
