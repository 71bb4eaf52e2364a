// The desktop action pipeline's tools: every `computer.*` call that passes the pipeline runs on this
// program's live desktop, and the pipeline's own look-ups of target windows ask the same desktop.
//
//   new_computer_use_overlay_state(app, broker, app_threads, timings, std::make_shared<computer::LiveDesktopTools>());
#pragma once

#include <memory>

#include "cua/computer/computer_tools.hpp"
#include "cua/pipeline/desktop_pipeline.hpp"

namespace tavrin::cua::computer {

class LiveDesktopTools final : public pipeline::DesktopTools {
 public:
  Task<ToolAnswer> computer_tool_dispatch(const ComputerToolCall& call, nlohmann::json arguments) override;
  Task<Result<ComputerWindow>> find_target_window(std::optional<std::uint32_t> window_id,
                                                  std::optional<std::string> app) override;
  Result<std::vector<ComputerWindow>> matching_open_windows(const std::string& app) override;

 private:
  DisplayDesktop desktop_;
};

}  // namespace tavrin::cua::computer
