#include "models/routing/classifier.hpp"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "models/providers/completion_backend.hpp"
#include "models/routing/decision.hpp"

namespace tavrin::models::routing {

const std::string_view kComplexityPrompt =
    "Rate the complexity of this user request on a scale of 1-5.\n"
    "1-2: Simple factual questions, greetings, basic math, translations\n"
    "3: Moderate tasks requiring some reasoning or summarization\n"
    "4-5: Complex planning, multi-step analysis, code architecture, creative writing\n\n"
    "Respond with ONLY a single digit (1-5).\n\n"
    "User request: {user_message}";

namespace {

// A pattern that fails to compile or a match that fails (a reply that is not UTF-8, a limit reached)
// reads as no match: the reply then simply yields no rating.
const Result<Regex>& rating_word_pattern() {
  static const Result<Regex> pattern = Regex::compile(R"((?i)(?:rating|score|select|answer)[:\s]*(\d))");
  return pattern;
}

const Result<Regex>& standalone_digit_pattern() {
  static const Result<Regex> pattern = Regex::compile(R"(\b([1-5])\b)");
  return pattern;
}

// The digit captured by the first match of the rating-word pattern, when it is 1-5. That digit may be
// any Unicode decimal digit, which gives no rating.
std::optional<std::uint8_t> rating_word_score(std::string_view text) {
  const auto& pattern = rating_word_pattern();
  if (!pattern) return std::nullopt;
  auto found = pattern->search(text);
  if (!found || !*found) return std::nullopt;
  auto digit = (*found)->group(1);
  if (!digit || digit->size() != 1 || (*digit)[0] < '1' || (*digit)[0] > '5') return std::nullopt;
  return static_cast<std::uint8_t>((*digit)[0] - '0');
}

std::optional<std::uint8_t> last_standalone_digit(std::string_view text) {
  const auto& pattern = standalone_digit_pattern();
  if (!pattern) return std::nullopt;
  auto found = pattern->find_all(text);
  if (!found || found->empty()) return std::nullopt;
  return static_cast<std::uint8_t>(found->back().text()[0] - '0');
}

}  // namespace

std::optional<std::string> last_user_text(const nlohmann::json& messages) {
  if (!messages.is_array()) return std::nullopt;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role == it->end() || !role->is_string() || role->get_ref<const std::string&>() != "user") continue;
    auto content = it->find("content");
    if (content != it->end() && content->is_string()) return content->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> parse_complexity_score(std::string_view answer) {
  if (!answer.empty() && answer.front() >= '1' && answer.front() <= '5') {
    return static_cast<std::uint8_t>(answer.front() - '0');
  }
  if (auto score = rating_word_score(answer)) return score;
  return last_standalone_digit(answer);
}

std::optional<CachedClassification> RoutingMemory::classifier_cache_get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void RoutingMemory::classifier_cache_put(const std::string& key, CachedClassification entry) {
  std::lock_guard lock(mutex_);
  // A full cache is emptied at once rather than evicting single entries.
  if (cache_.size() >= kClassifierCacheLimit && !cache_.contains(key)) cache_.clear();
  cache_[key] = entry;
}

void RoutingMemory::classifier_cache_remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  cache_.erase(key);
}

std::size_t RoutingMemory::size() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

void RoutingMemory::set_last_chat_user(std::string user) { last_chat_user_.set(std::move(user)); }
std::optional<std::string> RoutingMemory::last_chat_user() const { return last_chat_user_.get(); }

const std::shared_ptr<RoutingMemory>& process_routing_memory() {
  // Never destroyed: a request finishing late in the exit may still reach it.
  static const auto& memory = *new std::shared_ptr<RoutingMemory>(std::make_shared<RoutingMemory>());
  return memory;
}

Task<ComplexityRating> rate_complexity(const ComplexityStrategy& strategy, const nlohmann::json& body,
                                       const nlohmann::json& messages, const RouteContext& context) {
  // The strategy and threshold are part of the key, so that an edited strategy rates afresh.
  std::optional<std::string> key;
  bool continuation = false;
  if (body.is_object()) {
    if (auto it = body.find("routing_turn_key"); it != body.end() && it->is_string()) {
      key = fmt::format("{}|{}|{}", it->get_ref<const std::string&>(), strategy.id, strategy.threshold);
    }
    if (auto it = body.find("routing_continuation"); it != body.end() && it->is_boolean()) continuation = it->get<bool>();
  }

  if (key && continuation) {
    if (auto hit = context.memory->classifier_cache_get(*key)) {
      co_return ComplexityRating{hit->use_strong, hit->score, true};
    }
  }

  ComplexityRating rating;
  if (auto text = last_user_text(messages)) {
    // One pass over the template: a placeholder inside the user's text stays as it is.
    std::string prompt;
    constexpr std::string_view kPlaceholder = "{user_message}";
    std::string_view rest = kComplexityPrompt;
    for (auto at = rest.find(kPlaceholder); at != std::string_view::npos; at = rest.find(kPlaceholder)) {
      prompt.append(rest.substr(0, at)).append(*text);
      rest.remove_prefix(at + kPlaceholder.size());
    }
    prompt.append(rest);

    providers::LocalChatEndpoint endpoint = local_chat_endpoint(context.chat_base_url, context.local_request_model);
    nlohmann::json request_messages = nlohmann::json::array({{{"role", "user"}, {"content", std::move(prompt)}}});
    nlohmann::json params = {
        {"max_tokens", 16}, {"temperature", 0.0}, {"chat_template_kwargs", {{"enable_thinking", false}}}};
    auto answer = co_await providers::local_complete(std::move(endpoint), std::move(request_messages), std::nullopt,
                                                     std::move(params));
    if (answer) {
      rating.classifier_score = parse_complexity_score(trim_unicode_space(*answer));
      if (rating.classifier_score) {
        rating.strong = static_cast<std::int32_t>(*rating.classifier_score) >= strategy.threshold;
      }
    }
  }
  if (key) {
    if (rating.classifier_score) {
      context.memory->classifier_cache_put(*key, CachedClassification{rating.strong, rating.classifier_score});
    } else if (!continuation) {
      context.memory->classifier_cache_remove(*key);
    }
  }
  co_return rating;
}

}  // namespace tavrin::models::routing
