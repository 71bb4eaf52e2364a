#include "codex/memory.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace tavrin::codex {

namespace {

void memory_log(std::string_view message) { log_line(LogLevel::warn, "codex::memory: ", message); }

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Decodes one UTF-8 character at `at`, advancing it; invalid bytes count as one unknown character.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
  if (at + length > text.size()) length = 1;
  char32_t cp = length == 1 ? byte : length == 2 ? (byte & 0x1F) : length == 3 ? (byte & 0x0F) : (byte & 0x07);
  for (int i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += length;
  return cp;
}

// Letters and digits of any script (everything non-ASCII above the Latin-1 punctuation counts as a
// word character), "_" and "-".
bool is_term_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' || cp == '-';
  }
  if (cp < 0xC0) return cp == 0xAA || cp == 0xB5 || cp == 0xBA || (cp >= 0xB2 && cp <= 0xB3) || cp == 0xB9 ||
                        (cp >= 0xBC && cp <= 0xBE);
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // punctuation, symbols, arrows
  if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK punctuation
  if (cp >= 0xFE30 && cp <= 0xFE4F) return false;
  if (cp >= 0xFF00 && cp <= 0xFF0F) return false;
  return true;
}

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::set<std::string> seen;
  std::string current;
  std::size_t characters = 0;
  auto finish = [&] {
    if (characters >= 3 && seen.insert(current).second) terms.push_back(current);
    current.clear();
    characters = 0;
  };
  for (std::size_t at = 0; at < query.size();) {
    const std::size_t start = at;
    if (is_term_char(next_code_point(query, at))) {
      current.append(query.substr(start, at - start));
      ++characters;
    } else {
      finish();
    }
  }
  finish();
  return terms;
}

}  // namespace

bool should_recall(std::string_view query) {
  const std::string_view trimmed = trim_unicode_space(query);
  if (trimmed.size() < 8 || trimmed.starts_with('/')) return false;
  std::string_view core = trimmed;
  while (!core.empty() && (core.back() == ' ' || core.back() == '!' || core.back() == '.' || core.back() == '?')) {
    core.remove_suffix(1);
  }
  static constexpr std::array<std::string_view, 19> kAcknowledgements{
      "ok",   "no",     "ty",     "yes",     "yep",  "okay",      "nope",     "sure",  "cool",      "nice",
      "great", "thanks", "got it", "perfect", "done", "thank you", "continue", "go on", "keep going"};
  const std::string lower = ascii_lower(core);
  return std::find(kAcknowledgements.begin(), kAcknowledgements.end(), lower) == kAcknowledgements.end();
}

std::optional<std::string> build_recall_block(const std::vector<RecallEntry>& entries) {
  std::string block = "[Tavrin recall]\n";
  bool added = false;
  for (const auto& entry : entries) {
    const std::string_view text = trim_unicode_space(entry.text);
    if (text.empty()) continue;
    const std::string_view title = trim_unicode_space(entry.title);
    const std::string line = title.empty() ? fmt::format("- {}\n", text)
                                           : fmt::format("- {} ({}): {}\n", title, trim_unicode_space(entry.label), text);
    if (block.size() + line.size() > kRecallBlockLimit) break;
    block += line;
    added = true;
  }
  if (!added) return std::nullopt;
  return block;
}

std::vector<LogEvent> rank_log_events(std::vector<LogEvent> events, std::string_view query, std::size_t limit) {
  const std::string lowered = ascii_lower(trim_unicode_space(query));
  limit = limit == 0 ? 1 : std::min<std::size_t>(limit, 100);
  if (lowered.empty() || lowered == "*") {
    std::stable_sort(events.begin(), events.end(),
                     [](const LogEvent& a, const LogEvent& b) { return a.ts_ns > b.ts_ns; });
    if (events.size() > limit) events.resize(limit);
    return events;
  }
  const std::vector<std::string> terms = query_terms(lowered);
  if (terms.empty()) return {};
  std::vector<std::pair<std::size_t, LogEvent>> scored;
  for (auto& event : events) {
    const std::string text = ascii_lower(event.text);
    std::size_t score = 0;
    for (const auto& term : terms) score += text.find(term) != std::string::npos ? 1 : 0;
    if (text.find(lowered) != std::string::npos) score += terms.size();
    if (score > 0) scored.emplace_back(score, std::move(event));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.ts_ns > b.second.ts_ns;
  });
  std::vector<LogEvent> ranked;
  for (auto& [score, event] : scored) {
    if (ranked.size() == limit) break;
    ranked.push_back(std::move(event));
  }
  return ranked;
}

Result<std::vector<LogEvent>> recent_log_recall(const MemoryRecallSources& sources, const std::filesystem::path& folder,
                                                std::string_view query, std::size_t limit) {
  if (!sources.read_log_events) return fail("memory log is unavailable");
  Result<std::vector<LogEvent>> events = sources.read_log_events(folder);
  if (!events) return events;
  return rank_log_events(std::move(*events), query, limit);
}

Task<std::optional<std::string>> recall_turn_memory(MemoryRecallSources sources, std::string query) {
  if (!should_recall(query)) co_return std::nullopt;
  constexpr std::size_t kWanted = 5;
  std::vector<RecallEntry> entries;
  if (sources.vault_search) {
    Task<Result<std::vector<VaultHit>>> search = sources.vault_search(query, kWanted);
    Result<std::vector<VaultHit>> hits = co_await with_timeout(std::move(search), sources.vault_time_limit);
    if (!hits && hits.error().code() == "timeout") {
      memory_log("recall timed out; continuing without it");
    } else if (!hits) {
      memory_log("recall failed: " + hits.error().message());
    } else {
      for (auto& hit : *hits) entries.push_back(RecallEntry{std::move(hit.title), std::move(hit.slug), std::move(hit.excerpt)});
    }
  } else {
    memory_log("recall failed: memory vault is unavailable");
  }
  if (entries.size() < kWanted) {
    Result<std::vector<LogEvent>> events =
        recent_log_recall(sources, raw_logs_dir(sources.vault_root), query, kWanted - entries.size());
    if (!events) {
      memory_log("recent-log recall failed: " + events.error().message());
    } else {
      for (auto& event : *events) {
        const bool known = std::any_of(entries.begin(), entries.end(),
                                       [&](const RecallEntry& entry) { return entry.text == event.text; });
        if (!known) entries.push_back(RecallEntry{"Recent conversation", std::move(event.source), std::move(event.text)});
      }
    }
  }
  co_return build_recall_block(entries);
}

void record_chat_turn_in_memory(const std::filesystem::path& vault_root, const std::string& chat_thread_id,
                                const std::string& user_text, const std::string& assistant_text) {
  const std::filesystem::path folder = raw_logs_dir(vault_root);
  const std::int64_t now = now_epoch_ns();
  const std::pair<const char*, const std::string*> sides[] = {{"user", &user_text}, {"assistant", &assistant_text}};
  for (std::int64_t position = 0; position < 2; ++position) {
    const auto& [side, text] = sides[position];
    if (trim_unicode_space(*text).empty()) continue;
    LogEvent event{.ts_ns = now + position,
                   .source = "codex:chat",
                   .channel = chat_thread_id,
                   .actor = side,
                   .kind = side,
                   .text = *text,
                   .ref = std::nullopt,
                   .meta_json = std::nullopt};
    if (Status appended = memory::append_log_event(folder, event); !appended) {
      memory_log(fmt::format("could not record the {} turn: {}", side, appended.error().message()));
    }
  }
}

}  // namespace tavrin::codex
