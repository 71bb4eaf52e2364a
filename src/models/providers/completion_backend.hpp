// One non-streamed chat completion on a chosen backend: the on-device chat server, an OpenAI-compatible
// provider (the maker cloud included) or the ChatGPT account backend. The routing decision names the
// backend; the internal completion paths call complete_routed_request with it.
#pragma once

#include <chrono>
#include <expected>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace tavrin::models::routing {
struct RoutedRequest;
}

namespace tavrin::models::providers {

// The on-device chat server: base URL, the model name requests carry ("gemma") and the shared client.
struct LocalChatEndpoint {
  std::string base_url;
  std::string model;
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
  enum class Kind { transport = 1, http_status = 2, undecodable = 3, timeout = 4 };
  std::string message;
  std::chrono::nanoseconds elapsed{0};
  std::optional<int> status;
  Kind kind = Kind::transport;
  // The message, with the elapsed seconds for transport failures, time-outs and undecodable replies.
  std::string text() const;
  bool is_timeout() const { return kind == Kind::timeout; }
};

template <class T>
using BackendResult = std::expected<T, BackendError>;

// The shared client of the on-device servers (local CA trusted, 300 s per request).
const HttpClient& local_http_client();

// Adds "Authorization: Bearer <key>" when `request` goes to one of the app's TLS on-device servers.
void authorize_local_request(HttpClientRequest& request);

// POST <base>/v1/chat/completions with the endpoint's model, `messages`, `tools` when given and every
// member of `params` at the top level; answers the reply's message text (empty when none).
// Failures: "local complete request: <error>", "local complete parse: <error>".
Task<Result<std::string>> local_complete(LocalChatEndpoint endpoint, nlohmann::json messages,
                                         std::optional<nlohmann::json> tools, nlohmann::json params);

// Carries the decided request to its backend and reads the whole answer.
Task<BackendResult<Completion>> complete_routed_request(const routing::RoutedRequest& decision);

}  // namespace tavrin::models::providers
