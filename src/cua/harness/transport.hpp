// The one road of the in-process computer-use agents to a model: the routing server's internal
// completion "cua" with the model "tavrin:auto-cua", a prompt-cache key derived from the conversation's
// first message (withdrawn for the rest of the process once a backend refuses it), one "model_call"
// debug record per call, and the outcome reduced to the assistant message or a text with a retry flag.
//
//   auto reply = co_await send_harness_completion(harness, body, "synthesis");
//   if (!reply && reply.error().retryable) retry_later();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "cua/harness/debug_log.hpp"
#include "models/routing/completion.hpp"

namespace tavrin::cua {

struct HarnessCompletionError {
  std::string message;
  bool retryable = false;
  friend bool operator==(const HarnessCompletionError&, const HarnessCompletionError&) = default;
};

// A completion's outcome as the routing server gives it.
struct HarnessUsage {
  std::uint64_t input = 0;
  std::uint64_t cached_input = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning_output = 0;
};
struct HarnessCompletionSuccess {
  nlohmann::json message;
  std::optional<std::string> mode;
  HarnessUsage usage;
};
struct HarnessCompletionFailure {
  enum class Kind { message, unconfirmed, backend };
  Kind kind = Kind::message;
  std::string text;  // the message, or the backend error's display text
  std::uint8_t backend_kind = 0;  // 1 transport, 2 HTTP status, 3 undecodable
  std::optional<std::uint16_t> status;
};
using HarnessCompletionFn = std::function<Task<std::expected<HarnessCompletionSuccess, HarnessCompletionFailure>>(
    std::string operation, nlohmann::json body)>;

using HarnessSleepFn = std::function<Task<void>(std::chrono::milliseconds)>;

// The road of one process's agents to a model, made once at the process's start-up (real_harness_services)
// and handed to every agent; tests build their own.
struct HarnessServices {
  HarnessCompletionFn completion;  // none: the routing server's internal completion
  HarnessSleepFn sleep;            // the wait between attempts; none: a timer
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // Raised once a backend refuses the prompt-cache key: no later call of the process sends one. Shared by
  // every copy of the record.
  std::shared_ptr<std::atomic<bool>> prompt_cache_key_disabled = std::make_shared<std::atomic<bool>>(false);
  // Where the model calls and the transcripts' elisions are recorded; none (the program opens none): dropped.
  std::shared_ptr<DebugLogWriter> debug_log{};
};
// Completions routed in process on `road` in the desktop process (its start-up hands over the program's);
// a helper process's go to the desktop's routing server and need none.
HarnessServices real_harness_services(models::routing::CompletionRoad road = {});

// "cua-" and 16 lowercase hex digits of SipHash-1-3 (zero key) over the first message's canonical
// compact JSON and one 0xFF byte; none when disabled or without a first message.
std::optional<std::string> harness_prompt_cache_key(const nlohmann::json& body, bool disabled);
bool is_prompt_cache_key_rejection(std::string_view failure_text);
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// The failure's text and retry flag, as the record and the caller see them.
HarnessCompletionError harness_failure(const HarnessCompletionFailure& failure);

Task<std::expected<nlohmann::json, HarnessCompletionError>> send_harness_completion(const HarnessServices& harness,
                                                                                    nlohmann::json body,
                                                                                    std::string label);

}  // namespace tavrin::cua
