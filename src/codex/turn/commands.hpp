// The bodies of the desktop commands that store a chat's approval mode and register the artifacts the
// model names, over the app database.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codex/turn/approvals.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database::app {
class AppDatabase;
}

namespace tavrin::codex {
struct PendingApprovalRegistry;
}

namespace tavrin::codex::turn {

using codex::PendingApprovalRegistry;

// Refuses, with its text, an agent thread whose chat a messaging-channel conversation owns.
using ChannelOwnershipCheck = std::function<Task<Status>(std::string codex_thread_id)>;

// The user's decision on an approval card: checked, sent to the runtime that asked, and recorded.
[[nodiscard]] Task<Status> respond_to_approval(PendingApprovalRegistry& registry, ChannelOwnershipCheck channel_check,
                                               std::string request_id, Decision decision);
// The user's answers to a question card, sent exactly as given; the question is then closed.
[[nodiscard]] Task<Status> respond_to_user_input(PendingApprovalRegistry& registry,
                                                 ChannelOwnershipCheck channel_check, std::string request_id,
                                                 nlohmann::json answers);

// The three approval modes a chat may take, in the catalogue's order.
inline constexpr const char* kApprovalModeIds[] = {"ask-for-approval", "approve-for-me", "full-access"};

[[nodiscard]] Task<Status> set_thread_approval_mode(database::app::AppDatabase db, std::string thread_id,
                                                    std::string mode_id);

struct HarnessArtifactInput {
  std::string artifact_id;
  std::string rel_path;
  std::string kind;
  std::string title;
  std::string commit_sha;
  std::optional<std::string> language;
};

// One `artifact_versions` row per file, source "model", one creation time for the call; a file already
// registered for the same message answers its earlier row.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> harness_register_artifacts(
    database::app::AppDatabase db, std::string thread_id, std::optional<std::string> source_message_id,
    std::vector<HarnessArtifactInput> files);

}  // namespace tavrin::codex::turn
