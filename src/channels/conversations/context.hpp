// A channel conversation's transcript, up to and including the turn's prompt, as the agent's input: the
// {role, content} messages the chat turn takes, with saved attachments shown as excerpts, local files,
// images or notes, earlier history dropped from the front at user messages (and excerpts shrunk) until
// the input fits the runtime's limit, and a note in the input when history was left out.
//
//   auto projected = project_channel_context(messages, turn.user_message_id, /*forced_note=*/false);
//   if (!projected) return the turn's failure: projected.error().message();
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavrin::channels {

inline constexpr std::size_t kPromptTextLimit = 8'192;         // bytes of the prompt's joined text
inline constexpr std::size_t kExcerptBudget = 12'000;          // bytes per message, halved per attempt
inline constexpr std::size_t kUnavailableReasonLimit = 512;    // bytes
inline constexpr std::size_t kRuntimeInputLimit = 24'000;      // bytes of text items
inline constexpr std::string_view kOmissionNote = "[Earlier conversation history omitted from this recovery context.]";

struct ProjectedContext {
  nlohmann::json messages = nlohmann::json::array();  // {role, content}
  bool omitted = false;
};

// `transcript` oldest first; `forced_note` asks for the omission note even when nothing is dropped here
// (the caller did not load the conversation from its first message).
[[nodiscard]] Result<ProjectedContext> project_channel_context(const std::vector<nlohmann::json>& transcript,
                                                               std::string_view prompt_id, bool forced_note);

// At least one attachment part, and none ready with a kind other than noSpeech.
bool has_no_usable_attachment(const nlohmann::json& message);

// One message as the agent sees it; none when it is left out.
[[nodiscard]] Result<std::optional<nlohmann::json>> project_context_message(const nlohmann::json& message,
                                                                            bool is_prompt, std::size_t budget);
// The messages from `start` on, the first one led by the omission note when `omitted`.
nlohmann::json build_context_window(const std::vector<nlohmann::json>& projected, std::size_t start, bool omitted);
// Whether the window's runtime input stays within the limit in both of the chat turn's modes.
[[nodiscard]] Result<bool> check_context_fits(const nlohmann::json& window);

std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace tavrin::channels
