#include "codex/turn/transcript.hpp"

#include <string>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "codex/instructions.hpp"
#include "models/routing/codex/agent_messages.hpp"

namespace tavrin::codex::turn {

namespace {

template <class Text>
std::string join_paragraphs(const std::vector<Text>& parts) {
  return fmt::format("{}", fmt::join(parts, "\n\n"));
}

}  // namespace

std::vector<nlohmann::ordered_json> turn_transcript_messages(const nlohmann::json& turn) {
  if (!turn.is_object() || !turn.contains("items") || !turn["items"].is_array()) return {};
  const auto& items = turn["items"];
  const std::vector<std::string_view> agent_texts = models::routing::codex::agent_message_texts(items);
  // Without the current-time line and the recall block sent ahead of the user's own words.
  const std::vector<std::string> user_texts = user_item_texts(items);
  if (agent_texts.empty()) return {};
  std::vector<nlohmann::ordered_json> out;
  if (!user_texts.empty()) out.push_back({{"role", "user"}, {"content", join_paragraphs(user_texts)}});
  out.push_back({{"role", "assistant"}, {"content", join_paragraphs(agent_texts)}});
  return out;
}

}  // namespace tavrin::codex::turn
