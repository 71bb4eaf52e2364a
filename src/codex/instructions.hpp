// What a chat turn sends besides the runtime calls: the stored chat projected into turn input items
// (only the new message for a thread that knows the chat, the labelled history for a fresh one), staged
// attachments as notes and image items, the current-time line, the memory query, the unattended notice,
// and the developer instructions with their fixed guidance sections.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codex/turn/turn_start.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {

struct SkillReference {
  std::string name;
  std::string path;
};

std::string message_content_text(const nlohmann::json& message);
[[nodiscard]] Result<std::vector<turn::InputItem>> select_turn_messages(const nlohmann::json& messages, bool full_history);
[[nodiscard]] Result<std::vector<turn::InputItem>> build_turn_input(const nlohmann::json& messages, bool full_history,
                                                                  const std::optional<SkillReference>& skill);
std::optional<std::string> recall_query_text(const std::optional<std::string>& recall_text,
                                             const nlohmann::json& messages);
nlohmann::json unattended_notice(const nlohmann::json& messages);
std::string current_time_line(const Clock& clock);
// The user texts of a recorded turn's "userMessage" items, without the current-time line and the
// recall block the driver sends ahead of them.
std::vector<std::string> user_item_texts(const nlohmann::json& items);

enum class GoogleServiceStatus { configured, permission_missing, scopes_unverified, not_configured, unknown };
std::string_view google_status_text(GoogleServiceStatus status);

// A service's stored token as its JSON text, none when nothing is stored, or why it could not be read.
using GoogleTokenSource = std::function<Task<Result<std::optional<std::string>>>(std::string service)>;
// Statuses of "gmail", "calendar" and "drive", in that order.
[[nodiscard]] Task<std::array<GoogleServiceStatus, 3>> google_service_statuses(GoogleTokenSource source);
// One service's status from its stored token text (none: not stored; an error: unreadable).
GoogleServiceStatus google_token_status(std::string_view service, const Result<std::optional<std::string>>& stored);
std::string google_guidance(const std::array<GoogleServiceStatus, 3>& statuses);
// `managed_services`: the managed providers offered in Settings, in catalogue order.
std::string integration_requests_guidance(const std::vector<std::string>& managed_services);
std::string build_developer_instructions(const nlohmann::json& messages, std::string_view google_guidance_text,
                                         bool computer_use, const std::vector<std::string>& managed_services = {});

}  // namespace tavrin::codex
