#include "codex/memory.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tavrin::codex {

namespace {

void memory_log(std::string_view message) { log_line(LogLevel::warn, "codex::memory: ", message); }

}  // namespace

bool warrants_recall(std::string_view query) {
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

std::string_view recall_query_head(std::string_view query) {
  if (query.size() <= kRecallQueryLimit) return query;
  const std::string_view head = utf8_prefix(query, kRecallQueryLimit);
  // The word the cut falls in is left out whole: a part of it would match other words.
  if (query[head.size()] == ' ' || query[head.size()] == '\n' || query[head.size()] == '\t') return head;
  const std::size_t space = head.find_last_of(" \n\t");
  return space == std::string_view::npos ? head : head.substr(0, space);
}

Task<std::optional<std::string>> recall_turn_memory(MemoryRecallSources sources, std::string message) {
  if (!warrants_recall(message)) co_return std::nullopt;
  const std::string query(recall_query_head(message));
  constexpr std::size_t kWanted = 5;
  std::vector<RecallEntry> entries;
  if (sources.vault_search) {
    Task<Result<std::vector<VaultHit>>> search = sources.vault_search(query, kWanted);
    Result<std::vector<VaultHit>> hits = co_await with_timeout(std::move(search), sources.vault_time_limit);
    if (!hits && hits.error().code() == "timeout") {
      memory_log("recall timed out; continuing without it");
    } else if (!hits) {
      memory_log("recall failed: " + hits.error().what());
    } else {
      for (auto& hit : *hits) entries.push_back(RecallEntry{std::move(hit.title), std::move(hit.slug), std::move(hit.excerpt)});
    }
  } else {
    memory_log("recall failed: memory vault is unavailable");
  }
  if (entries.size() < kWanted) {
    Result<std::vector<LoggedEvent>> events = fail("memory log is unavailable");
    if (sources.search_log) events = sources.search_log(query, kWanted - entries.size());
    if (!events) {
      memory_log("recent-log recall failed: " + events.error().what());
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

}  // namespace tavrin::codex
