#include "memory/infra/agent_recall.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "memory/infra/embedder.hpp"
#include "memory/infra/runtime.hpp"
#include "memory/vault/raw_log.hpp"
#include "memory/vault/retrieval.hpp"

namespace tavrin::memory {

codex::MemoryRecallSources agent_recall_sources(const MemoryRuntime& runtime,
                                                std::optional<platform::framework::AppHandle> app,
                                                std::shared_ptr<const Clock> clock) {
  codex::MemoryRecallSources sources;
  // The folder as the memory folder holds it, as the bridge's recall judges it.
  VaultHandle vault = runtime.vault_handle(std::move(app));
  vault.root = runtime.root;
  sources.vault_search = [db = runtime.db, vault = std::move(vault), providers = runtime.model_road.providers](
                             std::string query, std::size_t limit) -> Task<Result<std::vector<codex::VaultHit>>> {
    Embedder embedder = co_await load_embedder(db, providers);
    Result<std::vector<vault::VaultHit>> found =
        co_await vault::retrieve_vault_hits(db, std::move(embedder), std::move(query), limit);
    if (!found) co_return std::unexpected(std::move(found).error());
    Task<std::vector<vault::VaultHit>> checking = vault::drop_vanished_pages(vault, std::move(*found));
    *found = co_await std::move(checking);
    std::vector<codex::VaultHit> hits;
    for (vault::VaultHit& hit : *found) {
      hits.push_back(
          codex::VaultHit{std::move(hit.page_slug), std::move(hit.page_title), std::move(hit.chunk_body), hit.score});
    }
    co_return hits;
  };
  sources.search_log = [root = runtime.root](std::string_view query,
                                             std::size_t limit) -> Result<std::vector<codex::LoggedEvent>> {
    TAVRIN_ASSIGN_OR_RETURN(std::vector<LogEvent> events, vault::recent_log_recall(raw_logs_dir(root), query, limit));
    std::vector<codex::LoggedEvent> found;
    for (LogEvent& event : events) found.push_back({std::move(event.source), std::move(event.text)});
    return found;
  };
  sources.record_turn = [root = runtime.root, clock = std::move(clock)](
                            const std::string& chat_thread_id, const std::string& user_text,
                            const std::string& assistant_text) {
    record_chat_turn_in_memory(root, chat_thread_id, user_text, assistant_text, *clock);
  };
  return sources;
}

void record_chat_turn_in_memory(const std::filesystem::path& vault_root, const std::string& chat_thread_id,
                                const std::string& user_text, const std::string& assistant_text,
                                const Clock& clock) {
  const std::filesystem::path folder = raw_logs_dir(vault_root);
  const std::int64_t now = now_epoch_ns(clock);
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
    if (Status appended = append_log_event(folder, event); !appended) {
      log_line(LogLevel::warn, "codex::memory: ",
               fmt::format("could not record the {} turn: {}", side, appended.error().what()));
    }
  }
}

}  // namespace tavrin::memory
