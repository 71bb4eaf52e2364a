// The learned score of a to-do suggestion: the model's confidence adjusted by what the user's reviews
// say of its sender, the sender's domain and its kind, with hints that explain each adjustment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/radar/extraction/learning_profile.hpp"

namespace tavrin::memory::radar::extraction {

// Suggestions scoring below this are dropped (new) or expired (open).
inline constexpr double kScoreThreshold = 0.4;

enum class HintScope { sender, sender_domain, task_kind };
enum class HintDirection { positive, negative };

struct TodoHint {
  HintScope kind = HintScope::sender;
  std::string value;  // the address, the domain or the kind word
  HintDirection direction = HintDirection::positive;
  friend bool operator==(const TodoHint&, const TodoHint&) = default;
};

struct TodoScore {
  double score = 0;
  std::optional<std::vector<TodoHint>> hints;  // none rather than empty
};

// `kind` is one of commitment, ask, bill, deadline, manual. The score is not clamped to [0, 1].
[[nodiscard]] TodoScore score_todo(const LearningProfile& profile, std::string_view kind,
                                   std::optional<std::string_view> person_email,
                                   std::optional<std::string_view> sender, double base);

// The compact JSON array of the hints ({"kind","value","direction"} in that order); none for no hints.
[[nodiscard]] std::optional<std::string> todo_hint_json(const std::optional<std::vector<TodoHint>>& hints);

}  // namespace tavrin::memory::radar::extraction
