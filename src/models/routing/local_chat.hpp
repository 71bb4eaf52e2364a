// The account's On-device AI switch (`local-chat.json` in the profile folder) and the on-device chat
// model counted as in use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "models/chat_models.hpp"

namespace tavrin::models::routing {

struct LocalChatConfig {
  bool enabled = false;
};

std::optional<std::filesystem::path> local_chat_config_path();
// A missing file reads as off. Failures: "local_ai_home unavailable; can't load local chat",
// "read <path>: <error>", "parse <path>: <error>".
[[nodiscard]] Result<LocalChatConfig> read_local_chat_config();
// Failures: "local_ai_home unavailable; can't persist local chat", "create <folder>: <error>",
// "write <path>: <error>".
[[nodiscard]] Status save_local_chat_config(bool enabled);
// Never fails: an unreadable preference counts as off and is logged once per preference file (once in
// the program).
bool local_chat_enabled();

// The model recorded as current, else the account's active model.
LocalModelSpec current_chat_model();
// The model recorded as current (a chat server started with it), read from memory only.
std::optional<LocalModelSpec> recorded_chat_model();
// Its id alone, for each routed request.
std::optional<std::string> recorded_chat_model_id();
// Nothing clears the record (the chat server was stopped).
void set_current_chat_model(std::optional<LocalModelSpec> spec);

}  // namespace tavrin::models::routing
