// Which agent-runtime thread backs which chat thread (`codex_threads`), so a chat's next turn resumes
// the agent's own thread instead of rebuilding the context from the transcript. A chat without a row
// starts a fresh agent thread. One statement per operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database::app {

class AppDatabase;

// The agent thread of a chat thread, or none; the database error as the handle answers it.
[[nodiscard]] Task<Result<std::optional<std::string>>> lookup_codex_thread_id(const AppDatabase& db,
                                                                              std::string thread_id);
// The chat thread of an agent thread, or none; when several chats name it, the first the scan meets.
[[nodiscard]] Task<Result<std::optional<std::string>>> lookup_thread_for_codex_thread(const AppDatabase& db,
                                                                                      std::string codex_thread_id);
// Records (or replaces) the chat's agent thread at `time`; an existing row keeps its `created_at`.
// "could not record the thread mapping: <error>" on failure, the previous mapping staying.
[[nodiscard]] Task<Status> record_codex_thread_mapping(AppDatabase db, std::string thread_id,
                                                       std::string codex_thread_id, std::int64_t time);
// Forgets the chat's agent thread; a chat without one is no error.
[[nodiscard]] Task<Status> delete_codex_thread_mapping(const AppDatabase& db, std::string thread_id);

// Desktop commands leave chats that a messaging-channel conversation owns to that channel's settings.
inline constexpr std::string_view kChannelOwnedThread = "Use Settings → Messaging to manage this conversation.";
// Fails with kChannelOwnedThread when a channel conversation owns the chat thread.
[[nodiscard]] Task<Status> ensure_thread_not_channel_owned(const AppDatabase& db, std::string thread_id);
// The same for the chat an agent thread backs; an agent thread without a chat passes.
[[nodiscard]] Task<Status> ensure_codex_thread_not_channel_owned(const AppDatabase& db, std::string codex_thread_id);

}  // namespace tavrin::database::app
