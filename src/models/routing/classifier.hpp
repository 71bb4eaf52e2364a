// The complexity rating of a strategy route: the on-device model rates the user's latest request from 1
// to 5 and the strategy's threshold picks its strong or fast target. Consecutive calls of one agent turn
// share one rating through a process-wide cache keyed by the turn key the caller sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.hpp"
#include "models/providers/completion_backend.hpp"
#include "models/routing/strategy.hpp"

namespace tavrin::models::routing {

extern const std::string_view kComplexityPrompt;  // 337 bytes, ends with "{user_message}"

struct CachedClassification {
  bool use_strong = false;
  std::optional<std::uint8_t> score;
  friend bool operator==(const CachedClassification&, const CachedClassification&) = default;
};

inline constexpr std::size_t kClassifierCacheLimit = 256;

// The content of the last message whose role is "user", when that content is a string.
std::optional<std::string> last_user_text(const nlohmann::json& messages);
// The reply, already trimmed: its first character 1-5; else the digit after the first rating word
// (rating, score, select, answer) when 1-5; else the last standalone digit 1-5; else none.
std::optional<std::uint8_t> parse_complexity_score(std::string_view reply);

std::optional<CachedClassification> classifier_cache_get(const std::string& key);
// A new key arriving at a full cache empties the cache first.
void classifier_cache_put(const std::string& key, CachedClassification value);
void classifier_cache_remove(const std::string& key);
std::size_t classifier_cache_size();
void classifier_cache_clear_for_testing();

struct Classification {
  bool use_strong = false;
  std::optional<std::uint8_t> score;
  bool cached = false;
};

// Rates the request for `strategy`. Never fails: no text, a failed call or an unusable reply give the
// fast target without a score.
Task<Classification> classify_request(ComplexityStrategy strategy, nlohmann::json messages,
                                      std::optional<std::string> routing_turn_key, bool continuation,
                                      providers::LocalChatEndpoint endpoint);

}  // namespace tavrin::models::routing
