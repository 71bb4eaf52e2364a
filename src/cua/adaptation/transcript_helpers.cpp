#include "cua/adaptation/transcript_helpers.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/synth/model_calls.hpp"

namespace tavrin::cua {

void report_step_result(const AdaptationContext& context, HarnessTranscript& transcript, std::string_view call_id,
                        std::uint64_t step, std::string text) {
  notify_agent_observer(context, fmt::format("Step {}: {}", step, text));
  push_tool_result(transcript, std::string(call_id), std::move(text));
}

std::vector<std::string> transcript_lines(const std::vector<nlohmann::json>& messages) {
  std::vector<std::string> lines;
  for (const nlohmann::json& message : messages) {
    if (!message.is_object() || !message.contains("role") || !message["role"].is_string() || !message.contains("content")) {
      continue;
    }
    const nlohmann::json& content = message["content"];
    lines.push_back(message["role"].get<std::string>() + ": " + (content.is_string() ? content.get<std::string>() : ""));
  }
  return lines;
}

Status write_turn_log(std::uint64_t turn, std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path folder, conversation_log_dir());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("create " + folder.string() + ": " + ec.message());
  // Turn logs hold what the screens showed: only the owner reads them.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  return write_file_atomically(folder / fmt::format("turn_{:02}.txt", turn), text);
}

}  // namespace tavrin::cua
