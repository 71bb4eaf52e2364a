// One stored turn of a runtime thread as plain role/content messages, for carrying an earlier
// conversation over into a fresh thread.
#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::codex::turn {

// At most a "user" and an "assistant" message; nothing for a turn without an answer.
std::vector<nlohmann::ordered_json> turn_transcript_messages(const nlohmann::json& turn);

}  // namespace tavrin::codex::turn
