#include "models/routing/codex/agent_messages.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavrin::models::routing::codex {

std::vector<std::string_view> agent_message_texts(const nlohmann::json& items) {
  std::vector<std::string_view> texts;
  if (!items.is_array()) return texts;
  for (const nlohmann::json& item : items) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "agentMessage") continue;
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) continue;
    const std::string& value = text->get_ref<const std::string&>();
    if (trim_unicode_space(value).empty()) continue;
    texts.emplace_back(value);
  }
  return texts;
}

}  // namespace tavrin::models::routing::codex
