// A cloud provider's answer to one chat completion, as the bytes its server sends: the status line and
// head, then a body or an event stream, cut into pieces where the first byte says, from a loopback
// upstream that closes after them. Whatever the bytes, the completion ends in a result or in a failure
// that says why, and never waits on the idle limits (the close ends every answer).
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/raw_upstream.hpp"
#include "models/routing/backends/cloud_backend.hpp"

namespace backends = tavrin::models::routing::backends;

TAVRIN_FUZZ_TARGET(cloud_complete) {
  if (size == 0) return 0;
  static tavrin::fuzz::RawUpstream upstream;
  upstream.answer(tavrin::fuzz::cut(tavrin::fuzz::as_text(data + 1, size - 1), data[0], 256));
  const backends::CloudChatEndpoint endpoint{.base_url = upstream.url("/v1"), .model = "fuzz-model", .api_key = "key"};
  // Long enough never to be reached; a wait on them would show as a slow input.
  const backends::CloudStreamTimings timings{.first_piece = std::chrono::seconds(20), .later_piece = std::chrono::seconds(20)};
  const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}});
  tavrin::run_current_thread([&]() -> tavrin::Task<void> {
    auto completion = co_await backends::cloud_complete(endpoint, messages, std::nullopt, nlohmann::json::object(), timings);
    if (!completion) {
      FUZZ_CHECK(!completion.error().message.empty());
      FUZZ_CHECK(!completion.error().message.starts_with("cloud complete stream: no data for"));
      co_return;
    }
    FUZZ_CHECK(!completion->model.empty());
  }());
  return 0;
}
