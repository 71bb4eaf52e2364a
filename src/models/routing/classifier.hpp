// The complexity rating of a strategy route: the on-device model rates the user's latest request from 1
// to 5 and the strategy's threshold picks its strong or fast target. The requests of one agent turn
// share one rating through the routing memory's cache under the turn key the client sends
// (`routing_turn_key`, with `routing_continuation` true on every request but the first).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "core/locked_value.hpp"
#include "core/runtime.hpp"
#include "models/routing/strategy.hpp"

namespace tavrin::models::routing {

struct RouteContext;

extern const std::string_view kComplexityPrompt;  // 337 bytes, ends with "{user_message}"

// One turn's choice as the cache keeps it.
struct CachedClassification {
  bool use_strong = false;
  std::optional<std::uint8_t> score;
  friend bool operator==(const CachedClassification&, const CachedClassification&) = default;
};

inline constexpr std::size_t kClassifierCacheLimit = 256;

// The content of the last message whose role is "user", when that content is a string.
std::optional<std::string> last_user_text(const nlohmann::json& messages);
// The answer, already trimmed: its first character 1-5; else the digit after the first rating word
// (rating, score, select, answer) when 1-5; else the last standalone digit 1-5; else none.
std::optional<std::uint8_t> parse_complexity_score(std::string_view answer);

// What routing remembers between requests: each turn's rating and the thread of the latest "chat"
// request. The program routes with one memory (`process_routing_memory`); a route context carries it.
class RoutingMemory {
 public:
  std::optional<CachedClassification> classifier_cache_get(const std::string& key) const;
  // A new key arriving at a full cache empties the cache first.
  void classifier_cache_put(const std::string& key, CachedClassification entry);
  void classifier_cache_remove(const std::string& key);
  std::size_t size() const;

  void set_last_chat_user(std::string user);
  std::optional<std::string> last_chat_user() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, CachedClassification> cache_;  // guarded by mutex_
  LockedValue<std::optional<std::string>> last_chat_user_;
};

const std::shared_ptr<RoutingMemory>& process_routing_memory();

struct ComplexityRating {
  bool strong = false;
  std::optional<std::uint8_t> classifier_score;
  bool cached = false;  // taken from the turn's cache entry
};

// Rates the latest user message of `messages` for `strategy` with the on-device chat server of
// `context`; `body` supplies the turn key and the continuation flag. Never fails: no text, a failed
// call or an unusable answer give the fast target without a rating.
Task<ComplexityRating> rate_complexity(const ComplexityStrategy& strategy, const nlohmann::json& body,
                                       const nlohmann::json& messages, const RouteContext& context);

}  // namespace tavrin::models::routing
