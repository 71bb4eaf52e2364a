// The memory bridge's signed request check, in front of every route. An even first byte sends the rest
// as the request body (the envelope JSON as any local process may send it); an odd one seals the rest
// under the bridge's key first, so the fuzzer reaches the payload checks behind the cipher. A request is
// answered 400, 401 or 429, or reaches the route with its decoded body and gets a reply sealed to it.
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/wire/sealed_envelope.hpp"
#include "fuzz/fuzz_target.hpp"
#include "ipc/ipc_http.hpp"
#include "mcp_memory/memory_ipc.hpp"
#include "support/manual_clock.hpp"

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kMethod = "POST";
constexpr std::string_view kTarget = "/v1/memory/recall";

tavrin::IpcKey fixed_key() {
  auto key = tavrin::parse_ipc_key(std::string(64, '7'));
  FUZZ_CHECK(key.has_value());
  return std::move(*key);
}

}  // namespace

TAVRIN_FUZZ_TARGET(bridge_frames) {
  if (size == 0) return 0;
  const std::string_view rest = tavrin::fuzz::as_text(data + 1, size - 1);
  auto state = std::make_shared<tavrin::ipc::SignedRequestState>(
      fixed_key(), std::make_shared<tavrin::test::ManualClock>(tavrin::test::ManualClock::at_unix_seconds(kNow)));

  tavrin::HttpRequest request;
  request.method = kMethod;
  request.target = kTarget;
  if (data[0] % 2 == 0) {
    request.body = rest;
    if (auto envelope = tavrin::envelope_from_json(rest)) {
      // The writer's form reads back as the same envelope.
      auto again = tavrin::envelope_from_json(tavrin::envelope_to_json(*envelope));
      FUZZ_CHECK(again && again->nonce == envelope->nonce && again->ciphertext == envelope->ciphertext);
    }
  } else {
    auto sealed = tavrin::seal_envelope(state->key(), tavrin::mcp_memory::memory_ipc_aad(kMethod, kTarget),
                                        tavrin::byte_view(rest));
    FUZZ_CHECK(sealed.has_value());
    request.body = tavrin::envelope_to_json(*sealed);
  }

  std::optional<std::string> routed;
  tavrin::HttpHandler routes = [&routed](const tavrin::HttpRequest& inner) -> tavrin::Task<tavrin::HttpResponse> {
    routed = inner.body;
    co_return tavrin::HttpResponse::text(200, inner.body, "application/json");
  };
  tavrin::HttpResponse answer;
  tavrin::run_current_thread([&]() -> tavrin::Task<void> {
    answer = co_await tavrin::ipc::require_signed_request(state, request, routes);
  }());

  if (!routed) {
    FUZZ_CHECK(answer.status == 400 || answer.status == 401 || answer.status == 429);
    return 0;
  }
  FUZZ_CHECK(routed->size() <= tavrin::mcp_memory::kMaxMemoryRequestBody);
  FUZZ_CHECK(answer.status == 200);
  auto request_envelope = tavrin::envelope_from_json(request.body);
  auto reply_envelope = tavrin::envelope_from_json(answer.body);
  FUZZ_CHECK(request_envelope && reply_envelope);
  auto reply = tavrin::open_envelope(state->key(),
                                     tavrin::mcp_memory::memory_ipc_aad(kMethod, kTarget, request_envelope->nonce),
                                     *reply_envelope, tavrin::mcp_memory::kMaxMemoryReplyPlaintext);
  FUZZ_CHECK(reply.has_value());
  auto value = tavrin::parse_json_strict(reply->as_string_view());
  FUZZ_CHECK(value && (*value)["status"] == 200);
  auto body = tavrin::base64_decode((*value)["body"].get<std::string>());
  FUZZ_CHECK(body && tavrin::to_string(*body) == *routed);

  // The same envelope again is a replay.
  tavrin::run_current_thread([&]() -> tavrin::Task<void> {
    answer = co_await tavrin::ipc::require_signed_request(state, request, routes);
  }());
  FUZZ_CHECK(answer.status == 401);
  return 0;
}
