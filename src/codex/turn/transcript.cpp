#include "codex/turn/transcript.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "models/routing/codex/agent_messages.hpp"

namespace tavrin::codex::turn {

namespace {

template <class Text>
std::string join_paragraphs(const std::vector<Text>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

bool is_type(const nlohmann::json& value, const char* type) {
  return value.is_object() && value.contains("type") && value["type"].is_string() &&
         value["type"].get_ref<const std::string&>() == type;
}

std::optional<std::string> filled_text(const nlohmann::json& value) {
  if (!value.is_object() || !value.contains("text") || !value["text"].is_string()) return std::nullopt;
  std::string text = value["text"].get<std::string>();
  if (trim_unicode_space(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

std::vector<nlohmann::ordered_json> turn_transcript_messages(const nlohmann::json& turn) {
  if (!turn.is_object() || !turn.contains("items") || !turn["items"].is_array()) return {};
  const auto& items = turn["items"];
  const std::vector<std::string_view> agent_texts = models::routing::codex::agent_message_texts(items);
  std::vector<std::string> user_texts;
  for (const auto& item : items) {
    if (is_type(item, "userMessage") && item.contains("content") && item["content"].is_array()) {
      for (const auto& part : item["content"]) {
        if (!is_type(part, "text")) continue;
        if (auto text = filled_text(part)) user_texts.push_back(std::move(*text));
      }
    }
  }
  if (agent_texts.empty()) return {};
  std::vector<nlohmann::ordered_json> out;
  if (!user_texts.empty()) out.push_back({{"role", "user"}, {"content", join_paragraphs(user_texts)}});
  out.push_back({{"role", "assistant"}, {"content", join_paragraphs(agent_texts)}});
  return out;
}

}  // namespace tavrin::codex::turn
