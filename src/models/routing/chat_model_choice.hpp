// Changing which built-in chat model the on-device chat server runs: choosing an installed model,
// removing the active model's files and deleting one model's files. Each change stops the chat server
// first and pauses before files go or the server starts again.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/routing/mod.hpp"

namespace tavrin::models::routing {

// With the routing state locked: stops the server in the slot, then clears the current chat model and
// empties the slot. A failed stop ("stop local chat before changing model: ...") leaves the slot.
[[nodiscard]] Task<Status> stop_chat_for_model_change(std::optional<ServerProcess>& slot);

// Makes an installed model the active one and starts the chat server with it (when On-device AI is on).
// Nothing happens when it already is the active one.
[[nodiscard]] Task<Status> set_active_chat_model(SharedRoutingState state, std::string model_id);
// Stops the chat server and, unless `keep_models`, deletes the active model's files; the choice stays.
[[nodiscard]] Task<Status> remove_chat_model(SharedRoutingState state, bool keep_models);
// Deletes one model's files; when it was the active one, the next installed model takes its place.
[[nodiscard]] Task<Status> delete_chat_model(SharedRoutingState state, std::string model_id);

}  // namespace tavrin::models::routing
