#include "codex/turn/transcript.hpp"

#include <string>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "models/routing/codex/agent_messages.hpp"

namespace tavrin::codex::turn {

namespace {

using json = nlohmann::json;

template <class Text>
std::string join_paragraphs(const std::vector<Text>& parts) {
  return fmt::format("{}", fmt::join(parts, "\n\n"));
}

}  // namespace

std::vector<nlohmann::ordered_json> turn_transcript_messages(const nlohmann::json& turn) {
  if (!turn.is_object() || !turn.contains("items") || !turn["items"].is_array()) return {};
  const auto& items = turn["items"];
  const std::vector<std::string_view> agent_texts = models::routing::codex::agent_message_texts(items);
  if (agent_texts.empty()) return {};
  std::vector<std::string_view> user_texts;
  for (const auto& item : items) {
    if (!item.is_object() || item.value("type", json()) != "userMessage") continue;
    auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object() || part.value("type", json()) != "text") continue;
      auto text = part.find("text");
      if (text == part.end() || !text->is_string()) continue;
      const std::string& value = text->get_ref<const std::string&>();
      if (!trim_unicode_space(value).empty()) user_texts.emplace_back(value);
    }
  }
  std::vector<nlohmann::ordered_json> out;
  if (!user_texts.empty()) out.push_back({{"role", "user"}, {"content", join_paragraphs(user_texts)}});
  out.push_back({{"role", "assistant"}, {"content", join_paragraphs(agent_texts)}});
  return out;
}

}  // namespace tavrin::codex::turn
