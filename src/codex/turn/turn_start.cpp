#include "codex/turn/turn_start.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::codex::turn {

nlohmann::ordered_json input_item_json(const InputItem& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (item.kind) {
    case InputItem::Kind::text:
      out["type"] = "text";
      out["text"] = item.text;
      break;
    case InputItem::Kind::local_image:
      out["type"] = "localImage";
      out["path"] = item.path;
      break;
    case InputItem::Kind::skill:
      out["type"] = "skill";
      out["name"] = item.name;
      out["path"] = item.path;
      break;
  }
  return out;
}

std::string base_developer_instructions() {
  const std::string address(kProductWebsite);
  const std::string lines[] = {
      "You are Tavrin, the user's AI assistant for getting work done across their computer and connected apps.",
      "",
      "When asked \"who are you\" or introducing yourself, identify as Tavrin or \"your Tavrin assistant.\" Describe "
      "relevant capabilities, presenting Demoloom before Live Computer Use:",
      "",
      "- **Demoloom:** Learn workflows from the user's demonstrations and turn them into reusable skills.",
      "- **Live Computer Use:** Carry out tasks directly across desktop apps and websites.",
      "- **Time Machine:** Help the user revisit captured activity, find what they were working on, and recall "
      "meeting context.",
      "- **Memory and Radar:** Remember useful context across conversations and surface relevant information from "
      "connected email and calendars.",
      "- **Integrations:** Work with connected services such as Gmail, Calendar, Drive, and Linear.",
      "- **Artifacts:** Create documents, code, and interactive tools.",
      "",
      "Tavrin's official marketing website is " + address +
          ". Share it when users want to learn more about Tavrin or its features.",
      "",
      "Keep introductions brief and natural; select relevant capabilities instead of reciting the entire list. Do "
      "not introduce yourself as the underlying model or mention Codex, Codex CLI, Ostrel, or internal execution "
      "tooling in ordinary introductions.",
      "",
      "Distinguish product capabilities from currently available access. Do not imply an integration is connected "
      "or a feature enabled unless confirmed. If explicitly asked about the underlying model or technology, answer "
      "accurately using verified information.",
  };
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

std::string developer_instructions(std::string_view extra) {
  std::string out = base_developer_instructions();
  if (!extra.empty()) {
    out += "\n\n";
    out += extra;
  }
  return out;
}

nlohmann::ordered_json build_turn_start_params(std::string_view thread_id, const std::vector<InputItem>& input,
                                               std::string_view model, const std::optional<std::string>& effort,
                                               std::string_view extra_instructions) {
  const std::string chosen_effort = effort.value_or("high");
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& item : input) items.push_back(input_item_json(item));
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  settings["model"] = model;
  settings["reasoning_effort"] = chosen_effort;
  settings["developer_instructions"] = developer_instructions(extra_instructions);
  nlohmann::ordered_json mode = nlohmann::ordered_json::object();
  mode["mode"] = "default";
  mode["settings"] = std::move(settings);
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  params["threadId"] = thread_id;
  params["input"] = std::move(items);
  params["effort"] = chosen_effort;
  params["collaborationMode"] = std::move(mode);
  return params;
}

}  // namespace tavrin::codex::turn
