// Long-term memory around a chat turn: the recall block handed to the agent before the user's message
// (vault hits first, recent raw-log events to fill up), and the turn recorded afterwards. The memory
// subsystem comes later in the build order: its owner fills MemoryRecallSources
// (memory::agent_recall_sources) and the chat command hands it to the turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {

struct RecallEntry {
  std::string title;
  std::string label;
  std::string text;
};

struct VaultHit {
  std::string slug;
  std::string title;
  std::string excerpt;
  double score = 0;
};

// One event of the raw log that recall found: who wrote it and what.
struct LoggedEvent {
  std::string source;
  std::string text;
};

// What a chat turn asks of the memory subsystem. An empty member is a source left out, logged as
// unavailable.
struct MemoryRecallSources {
  // The vault search (query, hit limit).
  std::function<Task<Result<std::vector<VaultHit>>>(std::string query, std::size_t limit)> vault_search;
  // The raw log's events that best match the query, at most `limit`, best first.
  std::function<Result<std::vector<LoggedEvent>>(std::string_view query, std::size_t limit)> search_log;
  // Appends a finished turn's user and assistant sides to the raw log of the chat thread; a failed
  // append is only logged.
  std::function<void(const std::string& chat_thread_id, const std::string& user_text, const std::string& assistant_text)>
      record_turn;
  std::chrono::milliseconds vault_time_limit = std::chrono::seconds(2);
};

inline constexpr std::size_t kRecallBlockLimit = 2400;
// The most of a message that recall searches with. Every word of the query must match, so a pasted document
// of megabytes finds nothing more than its head would, while its full-text statement keeps the memory
// database busy for minutes, past the time recall is given and with every later memory call queued behind it.
inline constexpr std::size_t kRecallQueryLimit = 4096;

// False for texts shorter than 8 bytes once trimmed, "/" commands and short acknowledgements.
bool warrants_recall(std::string_view query);
// "[Tavrin recall]\n" and one line per non-blank entry while the block stays within 2400 bytes.
std::optional<std::string> build_recall_block(const std::vector<RecallEntry>& entries);
// The message's first kRecallQueryLimit bytes at most, cut after a whole word where there is one.
std::string_view recall_query_head(std::string_view query);
// Never fails: a slow or failing source is logged and left out. The sources are asked with
// recall_query_head of the query.
[[nodiscard]] Task<std::optional<std::string>> recall_turn_memory(MemoryRecallSources sources, std::string query);

}  // namespace tavrin::codex
