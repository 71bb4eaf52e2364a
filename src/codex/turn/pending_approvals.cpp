#include "codex/turn/pending_approvals.hpp"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/take_entry.hpp"

namespace tavrin::codex {

using turn::ApprovalPrompt;

std::string PendingApprovalRegistry::next_key(const nlohmann::json& request_id) {
  std::string id = request_id.is_string() ? request_id.get<std::string>() : request_id.dump();
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mutex_);
    n = next_number_++;
  }
  return std::to_string(n) + ":" + id;
}

void PendingApprovalRegistry::insert(const std::string& key, ApprovalPrompt prompt) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(key, std::move(prompt));
}

std::optional<ApprovalPrompt> PendingApprovalRegistry::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  return take_entry(entries_, key);
}

std::optional<ApprovalPrompt> PendingApprovalRegistry::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavrin::codex

namespace tavrin::codex::turn {

namespace {

// Equal type and value: 7 and 7.0 are different ids.
bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number_float() != b.is_number_float()) return false;
  return a == b;
}

}  // namespace

std::string register_pending_approval(TurnApprovals& approvals, ApprovalPrompt prompt) {
  std::string key = approvals.registry.next_key(prompt.request_id);
  approvals.registry.insert(key, prompt);
  UiChunk chunk = approval_prompt_chunk(prompt, key);
  approvals.own.emplace_back(key, std::move(prompt));
  approvals.sink.push_chunk(std::move(chunk));
  return key;
}

void resolve_pending_approval(TurnApprovals& approvals, const std::string& key) {
  std::optional<ApprovalPrompt> registered = approvals.registry.remove(key);
  auto it = std::find_if(approvals.own.begin(), approvals.own.end(), [&](const auto& e) { return e.first == key; });
  if (it == approvals.own.end()) return;
  ApprovalPrompt prompt = std::move(it->second);
  approvals.own.erase(it);
  if (registered && registered->payload.is_object() && registered->payload.contains("decision")) {
    prompt.payload["decision"] = registered->payload["decision"];
  }
  prompt.payload["resolved"] = true;
  approvals.sink.push_chunk(approval_prompt_chunk(prompt, key));
}

void resolve_approval_by_request_id(TurnApprovals& approvals, const nlohmann::json& request_id) {
  auto it = std::find_if(approvals.own.begin(), approvals.own.end(),
                         [&](const auto& e) { return same_json(e.second.request_id, request_id); });
  if (it == approvals.own.end()) return;
  std::string key = it->first;
  resolve_pending_approval(approvals, key);
}

TurnApprovals::~TurnApprovals() {
  try {
    cancel_pending_approvals(*this);
  } catch (...) {
    // A card that cannot be shown closed still leaves the registry: nothing is answered for it later.
    for (const auto& entry : own) (void)registry.remove(entry.first);
  }
}

void cancel_pending_approvals(TurnApprovals& approvals) {
  std::vector<std::string> keys;
  for (const auto& entry : approvals.own) keys.push_back(entry.first);
  for (const auto& key : keys) resolve_pending_approval(approvals, key);
}

}  // namespace tavrin::codex::turn
