// Every approval or question the runtime is waiting on, under a key the interface answers with, and the
// turn's own list of them so that it can close its cards when a request is resolved or the turn ends.
//
//   TurnApprovals approvals(state.pending_approvals, sink);
//   register_pending_approval(approvals, std::move(prompt));   // shows the card
//   resolve_approval_by_request_id(approvals, request_id);     // closes it
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codex/turn/approvals.hpp"
#include "codex/turn/chunk_sink.hpp"

namespace tavrin::codex {

// One for the program, held by the runtime state; each access holds the lock for one map operation, never
// across a wait.
struct PendingApprovalRegistry {
 public:
  // "<n>:<request id>", n counting from 1 in this registry: unique even when the runtime reuses ids.
  std::string next_key(const nlohmann::json& request_id);
  void insert(const std::string& key, turn::ApprovalPrompt prompt);
  std::optional<turn::ApprovalPrompt> remove(const std::string& key);
  std::optional<turn::ApprovalPrompt> find(const std::string& key) const;
  // Runs `fn` on the entries under the lock; `fn` must not wait.
  template <class Fn>
  auto with_entries(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(entries_);
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_number_ = 1;                        // guarded by mutex_
  std::map<std::string, turn::ApprovalPrompt> entries_;  // guarded by mutex_
};

}  // namespace tavrin::codex

namespace tavrin::codex::turn {

using codex::PendingApprovalRegistry;

// One turn's view: the registry, the run's sink, and the prompts this turn registered, oldest first.
// Its end closes whatever the turn still holds, also when the turn is abandoned mid-wait, so that a late
// answer finds nothing to send.
struct TurnApprovals {
  TurnApprovals(PendingApprovalRegistry& registry, RunChunkSink& sink) : registry(registry), sink(sink) {}
  TurnApprovals(const TurnApprovals&) = delete;
  TurnApprovals& operator=(const TurnApprovals&) = delete;
  ~TurnApprovals();
  PendingApprovalRegistry& registry;
  RunChunkSink& sink;
  std::vector<std::pair<std::string, ApprovalPrompt>> own;
};

// Answers the key under which the prompt waits.
std::string register_pending_approval(TurnApprovals& approvals, ApprovalPrompt prompt);
void resolve_pending_approval(TurnApprovals& approvals, const std::string& key);
void resolve_approval_by_request_id(TurnApprovals& approvals, const nlohmann::json& request_id);
// At turn end: every card the turn still holds is shown once more as resolved.
void cancel_pending_approvals(TurnApprovals& approvals);

}  // namespace tavrin::codex::turn
