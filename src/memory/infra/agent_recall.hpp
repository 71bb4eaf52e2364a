// What a running memory gives an agent chat turn: its vault's hybrid retrieval, its raw log's best
// matching events, and the turn written back into that log.
//
//   services.memory = memory::agent_recall_sources(*runtime, app, clock);   // the chat command's
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "codex/memory.hpp"
#include "core/clock.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory {

struct MemoryRuntime;

// The sources over `runtime`; the embedder is looked up afresh for each search, so a provider set up
// since start-up counts. `app` hears of the index rows a search removes; turns are dated on `clock`.
codex::MemoryRecallSources agent_recall_sources(const MemoryRuntime& runtime,
                                                std::optional<platform::framework::AppHandle> app,
                                                std::shared_ptr<const Clock> clock);

// Appends the turn's non-blank sides to the vault's raw log as "codex:chat" events of the chat thread
// (the answer 1 ns after the message), dated on `clock`; a failed append is only logged.
void record_chat_turn_in_memory(const std::filesystem::path& vault_root, const std::string& chat_thread_id,
                                const std::string& user_text, const std::string& assistant_text,
                                const Clock& clock);

}  // namespace tavrin::memory
