#include "cua/harness/transport.hpp"

#include <chrono>
#include <cstdio>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "cua/harness/debug_log.hpp"
#include "models/routing/completion.hpp"
#include "models/routing/decision.hpp"
#include "platform/account_context.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using Outcome = std::expected<HarnessCompletionSuccess, HarnessCompletionFailure>;

HarnessCompletionFailure failure_of(HarnessCompletionFailure::Kind kind, std::string text) {
  HarnessCompletionFailure failure;
  failure.kind = kind;
  failure.text = std::move(text);
  return failure;
}

Task<Outcome> routed_completion(models::routing::CompletionRoad road, std::string operation, json body) {
  namespace routing = models::routing;
  if (platform::is_helper_process()) {
    auto answer = co_await routing::request_main_app_completion(std::move(road), std::move(operation), std::move(body),
                                                                false);
    if (!answer) co_return std::unexpected(failure_of(HarnessCompletionFailure::Kind::message, answer.error().what()));
    const auto& usage = answer->second;
    co_return HarnessCompletionSuccess{std::move(answer->first), std::nullopt,
                                       {usage.input, usage.cached_input, usage.output, usage.reasoning_output}};
  }
  auto decision =
      co_await routing::route_gateway_request(*road.providers, *road.routing, std::move(operation), std::move(body), false);
  if (!decision) {
    co_return std::unexpected(failure_of(HarnessCompletionFailure::Kind::message, decision.error().what()));
  }
  std::string mode = decision->routing_method;
  auto outcome = co_await routing::run_main_app_completion(std::move(*decision), routing::usage_database_of(road));
  if (!outcome) {
    const auto& error = outcome.error();
    using RoutedKind = routing::RoutedCompletionError::Kind;
    if (error.kind == RoutedKind::managed_unconfirmed) {
      co_return std::unexpected(failure_of(HarnessCompletionFailure::Kind::unconfirmed, ""));
    }
    if (error.kind == RoutedKind::backend) {
      co_return std::unexpected(HarnessCompletionFailure{HarnessCompletionFailure::Kind::backend,
                                                         error.backend.text(),
                                                         static_cast<std::uint8_t>(error.backend.kind),
                                                         error.backend.status});
    }
    co_return std::unexpected(failure_of(HarnessCompletionFailure::Kind::message, routing::cloud_error_text(error)));
  }
  const auto& usage = outcome->second;
  co_return HarnessCompletionSuccess{std::move(outcome->first), std::move(mode),
                                     {usage.input, usage.cached_input, usage.output, usage.reasoning_output}};
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

HarnessServices real_harness_services(models::routing::CompletionRoad road) {
  HarnessServices harness;
  harness.completion = [road = std::move(road)](std::string operation, json body) {
    return routed_completion(road, std::move(operation), std::move(body));
  };
  return harness;
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1, v2 = 0x6c7967656e657261ULL ^ k0,
                v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t k = 0; i + k < n; ++k) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
  }
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::optional<std::string> harness_prompt_cache_key(const json& body, bool disabled) {
  if (disabled || !body.is_object()) return std::nullopt;
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) return std::nullopt;
  std::string written;
  try {
    // The sorted object form writes members in byte order and escapes exactly what is required.
    written = (*messages)[0].dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  written.push_back(static_cast<char>(0xFF));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(written)));
  return "cua-" + std::string(hex);
}

bool is_prompt_cache_key_rejection(std::string_view text) {
  constexpr std::string_view kPrefix = "cloud_error_400: ";
  if (!text.starts_with(kPrefix)) return false;
  const std::string rest = ascii_lower(text.substr(kPrefix.size()));
  if (rest.find("prompt_cache_key") == std::string::npos) return false;
  for (std::string_view word : {"unknown", "unrecognized", "unsupported", "not supported"}) {
    if (rest.find(word) != std::string::npos) return true;
  }
  return false;
}

HarnessCompletionError harness_failure(const HarnessCompletionFailure& failure) {
  switch (failure.kind) {
    case HarnessCompletionFailure::Kind::message:
      return {failure.text, false};
    case HarnessCompletionFailure::Kind::unconfirmed:
      return {std::string(models::routing::kCloudUnconfirmed), false};
    case HarnessCompletionFailure::Kind::backend:
      break;
  }
  bool retryable = false;
  if (failure.backend_kind == 1 || failure.backend_kind == 3) {
    retryable = true;
  } else if (failure.backend_kind == 2 && failure.status) {
    const auto s = *failure.status;
    retryable = s == 408 || s == 429 || (s >= 500 && s <= 599);
  }
  return {failure.text, retryable};
}

Task<std::expected<json, HarnessCompletionError>> send_harness_completion(const HarnessServices& harness, json body,
                                                                          std::string label) {
  if (!body.is_object()) co_return std::unexpected(HarnessCompletionError{"CUA completion body must be an object", false});
  body["model"] = "tavrin:auto-cua";
  const auto started = harness.clock->monotonic_now();
  const std::optional<std::string> key = harness_prompt_cache_key(body, harness.prompt_cache_key_disabled->load());
  if (key) body["prompt_cache_key"] = *key;
  // Copied: the caller's record need not outlive the first suspension. None: a road of no registry (a
  // helper's completions go to the desktop's routing server all the same).
  HarnessCompletionFn complete = harness.completion ? harness.completion : real_harness_services().completion;
  const std::shared_ptr<const tavrin::Clock> clock = harness.clock;
  const std::shared_ptr<std::atomic<bool>> disabled = harness.prompt_cache_key_disabled;
  auto sending = complete("cua", body);
  Outcome outcome = co_await std::move(sending);
  if (key && !outcome && is_prompt_cache_key_rejection(harness_failure(outcome.error()).message)) {
    disabled->store(true, std::memory_order_relaxed);
    body.erase("prompt_cache_key");
    std::fputs("cua: backend rejected prompt_cache_key \xE2\x80\x94 continuing without it\n", stderr);
    auto resending = complete("cua", body);
    outcome = co_await std::move(resending);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->monotonic_now() - started).count();
  json record{{"task", label},
              {"elapsedMs", elapsed},
              {"ok", outcome.has_value()},
              {"request", nullptr},
              {"cacheKey", key ? json(*key) : json(nullptr)}};
  std::optional<HarnessCompletionError> error;
  if (outcome) {
    record["error"] = nullptr;
    record["retryable"] = nullptr;
    record["mode"] = outcome->mode ? json(*outcome->mode) : json(nullptr);
    record["usage"] = json{{"input", outcome->usage.input},
                           {"cachedInput", outcome->usage.cached_input},
                           {"output", outcome->usage.output},
                           {"reasoningOutput", outcome->usage.reasoning_output}};
  } else {
    error = harness_failure(outcome.error());
    record["error"] = error->message;
    record["retryable"] = error->retryable;
    record["mode"] = nullptr;
    record["usage"] = nullptr;
  }
  debug_log_record(harness.debug_log, "model_call", std::move(record));
  if (error) co_return std::unexpected(std::move(*error));
  co_return std::move(outcome->message);
}

}  // namespace tavrin::cua
