// One non-streamed chat completion on a chosen backend: the on-device chat server, an OpenAI-compatible
// provider (the maker cloud included) or the ChatGPT account backend. The routing decision names the
// backend; the internal completion paths call complete_with_backend with it. The failure of one
// upstream call is a BackendError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "models/providers/provider_urls.hpp"

namespace tavrin::models::routing {
struct RoutedRequest;
struct RelayTimings;
}

namespace tavrin::models::providers {

// The on-device chat server: base URL (origin, no trailing '/'), the model name requests carry and the
// client that sends them (local_http_client() when none is given).
struct LocalChatEndpoint {
  std::string base_url;
  std::string model;
  std::optional<HttpClient> client{};
  // What a failure's elapsed time is read on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

// When an exchange with a backend began, on the clock its failures' elapsed time is read from.
struct BackendStart {
  explicit BackendStart(std::shared_ptr<const Clock> from) : clock(std::move(from)), at(clock->monotonic_now()) {}
  MonotonicTime::duration elapsed() const { return clock->monotonic_now() - at; }

  std::shared_ptr<const Clock> clock;
  MonotonicTime at;
};

// The answer of one completion, ready for the chat.completion object.
struct Completion {
  std::string finish_reason;
  std::optional<std::string> content;
  std::optional<std::string> model;
  std::optional<nlohmann::json> tool_calls;
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_output_tokens = 0;
  // False when the reply had no first choice with a message.
  bool has_choice = true;
};

struct BackendError {
  enum class Kind : std::uint8_t { text_only = 0, transport = 1, http_status = 2, undecodable = 3 };
  std::string message;
  std::chrono::nanoseconds elapsed{0};
  std::optional<std::uint16_t> status;
  Kind kind = Kind::transport;
  // The message; for transport failures and undecodable replies followed by " (after <whole seconds>s)".
  std::string text() const;
};

template <class T>
using BackendResult = std::expected<T, BackendError>;

// "<context>: <error>", kind 3 for a reply that did not decode (neither a time-out nor a lost
// connection), else 1; the time since `start`.
BackendError backend_transport_error(std::string_view context, const Error& error, const BackendStart& start);
BackendError backend_status_error(std::uint16_t status, std::string message, const BackendStart& start);
// Kind 0: a failure given by its text alone.
BackendError backend_text_error(std::string message, const BackendStart& start);

// An upstream error body is read up to this size: its message sits at the front, and a backend that
// answers an error with an endless body must not hold memory or the request.
inline constexpr std::size_t kMaxUpstreamErrorBody = 64 * 1024;
// The longest line a backend's streamed reply may send before its line feed, as the SSE parser allows.
inline constexpr std::size_t kMaxUpstreamLine = 4 * 1024 * 1024;

// The body of an upstream error answer, at most `cap` bytes of it; a read that fails gives the empty text.
Task<std::string> read_error_body(HttpBodyStream& stream, std::size_t cap = kMaxUpstreamErrorBody);

// The shared client of the on-device servers (local CA trusted, no proxy, 300 s per request).
const HttpClient& local_http_client();

// POST <base>/v1/chat/completions with the endpoint's model, `messages`, `tools` when given and every
// member of `params` at the top level; answers the reply's message text (empty when none).
// Failures: the backend error's text ("local complete request: <error> (after 1s)", ...).
Task<Result<std::string>> local_complete(LocalChatEndpoint endpoint, nlohmann::json messages,
                                         std::optional<nlohmann::json> tools, nlohmann::json params);

// Carries the decided request to its backend and reads the whole answer, cutting an upstream that stays
// silent longer than its idle limits (the nominal ones when none are given).
Task<BackendResult<Completion>> complete_with_backend(const routing::RoutedRequest& decision);
Task<BackendResult<Completion>> complete_with_backend(const routing::RoutedRequest& decision,
                                                        routing::RelayTimings timings);

}  // namespace tavrin::models::providers
