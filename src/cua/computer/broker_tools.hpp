// The desktop action pipeline's tools: every `computer.*` call that passes the pipeline runs on this
// process's live desktop, and the pipeline's own look-ups of target windows ask the same desktop.
//
//   new_computer_use_overlay_state(app, broker, std::make_shared<computer::LiveDesktopTools>());
#pragma once

#include "cua/pipeline/desktop_pipeline.hpp"

namespace tavrin::cua::computer {

class LiveDesktopTools final : public pipeline::DesktopTools {
 public:
  Task<ToolAnswer> computer_tool_dispatch(const ComputerToolCall& call, nlohmann::json arguments) override;
  Task<std::expected<ComputerWindow, std::string>> find_target_window(std::optional<std::uint32_t> window_id,
                                                                       std::optional<std::string> app) override;
  std::expected<std::vector<ComputerWindow>, std::string> matching_open_windows(const std::string& app) override;
};

}  // namespace tavrin::cua::computer
