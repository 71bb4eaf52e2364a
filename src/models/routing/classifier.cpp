#include "models/routing/classifier.hpp"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavrin::models::routing {

const std::string_view kComplexityPrompt =
    "Rate the complexity of this user request on a scale of 1-5.\n"
    "1-2: Simple factual questions, greetings, basic math, translations\n"
    "3: Moderate tasks requiring some reasoning or summarization\n"
    "4-5: Complex planning, multi-step analysis, code architecture, creative writing\n\n"
    "Respond with ONLY a single digit (1-5).\n\n"
    "User request: {user_message}";

namespace {

// The reply patterns are matched by hand: "(?i)(?:rating|score|select|answer)[:\s]*(\d)" and
// "\b([1-5])\b", with Unicode semantics for white space, digits and word characters.

struct CodePoint {
  char32_t value = 0;
  std::size_t size = 1;
};

CodePoint decode_at(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b = byte(pos);
  auto need = [&](std::size_t n) { return pos + n <= text.size(); };
  if (b < 0x80) return {b, 1};
  if ((b & 0xE0) == 0xC0 && need(2)) return {static_cast<char32_t>(((b & 0x1F) << 6) | (byte(pos + 1) & 0x3F)), 2};
  if ((b & 0xF0) == 0xE0 && need(3)) {
    return {static_cast<char32_t>(((b & 0x0F) << 12) | ((byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F)), 3};
  }
  if ((b & 0xF8) == 0xF0 && need(4)) {
    return {static_cast<char32_t>(((b & 0x07) << 18) | ((byte(pos + 1) & 0x3F) << 12) | ((byte(pos + 2) & 0x3F) << 6) |
                                  (byte(pos + 3) & 0x3F)),
            4};
  }
  return {0xFFFD, 1};
}

// The code point that ends right before `pos`.
CodePoint decode_before(std::string_view text, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return decode_at(text, start);
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decimal digits of the common scripts (Unicode Nd); the value matters only for ASCII.
bool is_digit(char32_t c) {
  static constexpr char32_t kZeros[] = {0x30,   0x660,  0x6F0,  0x7C0,  0x966,  0x9E6,  0xA66,  0xAE6,  0xB66,
                                        0xBE6,  0xC66,  0xCE6,  0xD66,  0xDE6,  0xE50,  0xED0,  0xF20,  0x1040,
                                        0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0xA620, 0xA8D0, 0xA900, 0xFF10};
  for (char32_t zero : kZeros) {
    if (c >= zero && c <= zero + 9) return true;
  }
  return false;
}

// Letters, marks, digits and connector punctuation. Outside ASCII, everything that is not white space,
// punctuation or a symbol of the common blocks counts as a letter.
bool is_word(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  if (is_space(c)) return false;
  if (c <= 0xBF || c == 0xD7 || c == 0xF7) {
    return c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA || (c >= 0xBC && c <= 0xBE);
  }
  if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFE30 && c <= 0xFE4F) ||
      (c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0x1F000 && c <= 0x1FAFF)) {
    return c == 0x203F || c == 0x2040 || c == 0x2054 || c == 0xFE33 || c == 0xFE34 || c == 0xFE4D || c == 0xFE4E ||
           c == 0xFE4F;
  }
  return true;
}

bool word_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

std::optional<std::uint8_t> ascii_rating(CodePoint digit) {
  if (digit.value >= '1' && digit.value <= '5') return static_cast<std::uint8_t>(digit.value - '0');
  return std::nullopt;
}

// The first match of the rating-word pattern: found (with its digit's rating, if 1-5) or not.
std::optional<std::optional<std::uint8_t>> first_rating_word_match(std::string_view text) {
  static constexpr std::string_view kWords[] = {"rating", "score", "select", "answer"};
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    for (auto word : kWords) {
      if (!word_at(text, pos, word)) continue;
      std::size_t at = pos + word.size();
      while (at < text.size()) {
        auto cp = decode_at(text, at);
        if (cp.value != ':' && !is_space(cp.value)) break;
        at += cp.size;
      }
      if (at < text.size()) {
        auto cp = decode_at(text, at);
        if (is_digit(cp.value)) return ascii_rating(cp);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::uint8_t> last_standalone_digit(std::string_view text) {
  std::optional<std::uint8_t> last;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '1' || c > '5') continue;
    if (pos > 0 && is_word(decode_before(text, pos).value)) continue;
    if (pos + 1 < text.size() && is_word(decode_at(text, pos + 1).value)) continue;
    last = static_cast<std::uint8_t>(c - '0');
  }
  return last;
}

std::mutex g_cache_mutex;
std::optional<std::unordered_map<std::string, CachedClassification>> g_cache;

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

std::optional<std::uint8_t> parse_complexity_score(std::string_view reply) {
  if (!reply.empty() && reply.front() >= '1' && reply.front() <= '5') {
    return static_cast<std::uint8_t>(reply.front() - '0');
  }
  if (auto match = first_rating_word_match(reply); match && *match) return *match;
  return last_standalone_digit(reply);
}

std::optional<CachedClassification> classifier_cache_get(const std::string& key) {
  std::lock_guard lock(g_cache_mutex);
  if (!g_cache) return std::nullopt;
  auto it = g_cache->find(key);
  if (it == g_cache->end()) return std::nullopt;
  return it->second;
}

void classifier_cache_put(const std::string& key, CachedClassification value) {
  std::lock_guard lock(g_cache_mutex);
  if (!g_cache) g_cache.emplace();
  // A full cache is emptied at once rather than evicting single entries.
  if (g_cache->size() >= kClassifierCacheLimit && !g_cache->contains(key)) g_cache->clear();
  (*g_cache)[key] = value;
}

void classifier_cache_remove(const std::string& key) {
  std::lock_guard lock(g_cache_mutex);
  if (g_cache) g_cache->erase(key);
}

std::size_t classifier_cache_size() {
  std::lock_guard lock(g_cache_mutex);
  return g_cache ? g_cache->size() : 0;
}

void classifier_cache_clear_for_testing() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.reset();
}

Task<Classification> classify_request(ComplexityStrategy strategy, nlohmann::json messages,
                                      std::optional<std::string> routing_turn_key, bool continuation,
                                      providers::LocalChatEndpoint endpoint) {
  std::optional<std::string> key;
  if (routing_turn_key) key = fmt::format("{}|{}|{}", *routing_turn_key, strategy.id, strategy.threshold);

  if (key && continuation) {
    if (auto hit = classifier_cache_get(*key)) co_return Classification{hit->use_strong, hit->score, true};
  }

  Classification answer;
  if (auto text = last_user_text(messages)) {
    std::string prompt;
    constexpr std::string_view kPlaceholder = "{user_message}";
    std::string_view rest = kComplexityPrompt;
    for (auto at = rest.find(kPlaceholder); at != std::string_view::npos; at = rest.find(kPlaceholder)) {
      prompt.append(rest.substr(0, at)).append(*text);
      rest.remove_prefix(at + kPlaceholder.size());
    }
    prompt.append(rest);

    nlohmann::json request_messages = nlohmann::json::array({{{"role", "user"}, {"content", std::move(prompt)}}});
    nlohmann::json params = {
        {"max_tokens", 16}, {"temperature", 0.0}, {"chat_template_kwargs", {{"enable_thinking", false}}}};
    auto reply = co_await providers::local_complete(std::move(endpoint), std::move(request_messages), std::nullopt,
                                                    std::move(params));
    if (reply) {
      answer.score = parse_complexity_score(trim_unicode_space(*reply));
      if (answer.score) answer.use_strong = static_cast<std::int32_t>(*answer.score) >= strategy.threshold;
    }
  }
  if (key) {
    if (answer.score) {
      classifier_cache_put(*key, CachedClassification{answer.use_strong, answer.score});
    } else if (!continuation) {
      classifier_cache_remove(*key);
    }
  }
  co_return answer;
}

}  // namespace tavrin::models::routing
