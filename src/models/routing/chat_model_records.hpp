// The on-device chat model records of the settings: which built-in chat model is active and which are
// installed, as the interface reads them (`get_chat_model_info`, `list_installed_chat_models`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "models/chat_models.hpp"

namespace tavrin::models::routing {

struct ChatModelInfo {
  std::string id;
  std::string name;
  std::string quant;
  std::optional<std::uint64_t> size_bytes;  // none when the chat file cannot be found
  friend bool operator==(const ChatModelInfo&, const ChatModelInfo&) = default;
};

// The active model (the default one when the stored id is unknown). Never fails.
ChatModelInfo chat_model_info();

nlohmann::ordered_json chat_model_info_json(const ChatModelInfo& info);
nlohmann::ordered_json installed_chat_model_json(const InstalledChatModel& model);

// The command bodies: the active model's record, and the array of installed models.
nlohmann::ordered_json get_chat_model_info_command();
nlohmann::ordered_json list_installed_chat_models_command();

}  // namespace tavrin::models::routing
