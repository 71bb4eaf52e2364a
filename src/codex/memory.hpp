// Long-term memory around a chat turn: the recall block handed to the agent before the user's message
// (vault hits first, recent raw-log events to fill up), and the search of the raw event log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "memory/vault/raw_log.hpp"
#include "memory/vault/retrieval.hpp"

namespace tavrin::memory {
struct MemoryRuntime;
}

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

using memory::LogEvent;

// What recall reads of the memory subsystem: the vault search (query, hit limit) and every event of
// the raw log folder in time order.
struct MemoryRecallSources {
  std::filesystem::path vault_root;
  std::function<Task<Result<std::vector<VaultHit>>>(std::string query, std::size_t limit)> vault_search;
  std::function<Result<std::vector<LogEvent>>(const std::filesystem::path& folder)> read_log_events =
      memory::read_log_events;
  std::chrono::milliseconds vault_time_limit = std::chrono::seconds(2);
  // Dates the turns written to the raw logs.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

inline constexpr std::size_t kRecallBlockLimit = 2400;

// False for texts shorter than 8 bytes once trimmed, "/" commands and short acknowledgements.
bool warrants_recall(std::string_view query);
// "[Tavrin recall]\n" and one line per non-blank entry while the block stays within 2400 bytes.
std::optional<std::string> build_recall_block(const std::vector<RecallEntry>& entries);
using memory::raw_logs_dir;
// The events that best match the query (newest first for "" or "*"), at most `limit` (1..100).
using memory::vault::rank_log_events;
[[nodiscard]] Result<std::vector<LogEvent>> recent_log_recall(const MemoryRecallSources& sources,
                                                              const std::filesystem::path& folder,
                                                              std::string_view query, std::size_t limit);
// The recall sources of a running memory: its vault's hybrid retrieval and its raw log.
MemoryRecallSources memory_recall_sources(const memory::MemoryRuntime& runtime);
// Never fails: a slow or failing source is logged and left out.
[[nodiscard]] Task<std::optional<std::string>> recall_turn_memory(MemoryRecallSources sources, std::string query);

// Appends the turn's non-blank sides to the vault's raw log as "codex:chat" events of the chat thread
// (the answer 1 ns after the message), dated on `clock`; a failed append is only logged.
void record_chat_turn_in_memory(const std::filesystem::path& vault_root, const std::string& chat_thread_id,
                                const std::string& user_text, const std::string& assistant_text,
                                const Clock& clock);

}  // namespace tavrin::codex
