#include "memory/radar/extraction/scoring.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

constexpr double kSenderBoost = 0.1;
constexpr double kSenderPenalty = -0.3;
constexpr double kKindPenalty = -0.15;

std::string_view scope_text(HintScope scope) {
  switch (scope) {
    case HintScope::sender: return "sender";
    case HintScope::sender_domain: return "sender_domain";
    case HintScope::task_kind: break;
  }
  return "task_kind";
}

// The sender or domain adjustment: +0.1 above three quarters accepted, -0.3 below a quarter, from at
// least three reviews. True when it changed the score.
bool adjust_by(double& score, std::vector<TodoHint>& hints, HintScope scope, const std::string& value,
               std::uint32_t accepted, std::uint32_t dismissed) {
  const std::uint64_t total = std::uint64_t{accepted} + dismissed;
  if (total < 3) return false;
  const double share = static_cast<double>(accepted) / static_cast<double>(total);
  if (share > 0.75) {
    score += kSenderBoost;
    hints.push_back({scope, value, HintDirection::positive});
    return true;
  }
  if (share < 0.25) {
    score += kSenderPenalty;
    hints.push_back({scope, value, HintDirection::negative});
    return true;
  }
  return false;
}

}  // namespace

TodoScore score_todo(const LearningProfile& profile, std::string_view kind, std::optional<std::string_view> person_email,
                     std::optional<std::string_view> sender, double base) {
  if (auto normal = normalize_address(sender); normal && profile.normal.contains(*normal)) return {base, std::nullopt};
  const std::optional<std::string_view> address = person_email ? person_email : sender;
  const std::optional<std::string> normal = normalize_address(address);
  if (normal && profile.normal.contains(*normal)) return {base, std::nullopt};

  double score = base;
  std::vector<TodoHint> hints;
  if (normal) {
    bool by_sender = false;
    if (auto found = profile.senders.find(*normal); found != profile.senders.end()) {
      by_sender = adjust_by(score, hints, HintScope::sender, *normal, found->second.accepted, found->second.dismissed);
    }
    const std::size_t at = normal->find('@');
    if (!by_sender && at != std::string::npos && at + 1 < normal->size()) {
      const std::string domain = normal->substr(at + 1);
      if (auto found = profile.domains.find(domain);
          found != profile.domains.end() && domain_speaks_for_senders(profile, domain)) {
        adjust_by(score, hints, HintScope::sender_domain, domain, found->second.accepted, found->second.dismissed);
      }
    }
  }
  if (auto found = profile.kinds.find(std::string(kind)); found != profile.kinds.end()) {
    const std::uint64_t total = std::uint64_t{found->second.accepted} + found->second.dismissed;
    if (total >= 5 && static_cast<double>(found->second.accepted) / static_cast<double>(total) < 0.25) {
      score += kKindPenalty;
      hints.push_back({HintScope::task_kind, std::string(kind), HintDirection::negative});
    }
  }
  if (hints.empty()) return {score, std::nullopt};
  return {score, std::move(hints)};
}

std::optional<std::string> todo_hint_json(const std::optional<std::vector<TodoHint>>& hints) {
  if (!hints || hints->empty()) return std::nullopt;
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const TodoHint& hint : *hints) {
    nlohmann::ordered_json element;
    element["kind"] = scope_text(hint.kind);
    element["value"] = hint.value;
    element["direction"] = hint.direction == HintDirection::positive ? "positive" : "negative";
    array.push_back(std::move(element));
  }
  // Addresses come from mail headers and may hold broken bytes; they are written replaced, not refused.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tavrin::memory::radar::extraction
