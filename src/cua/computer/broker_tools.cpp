#include "cua/computer/broker_tools.hpp"

#include <nlohmann/json.hpp>

#include "cua/computer/computer_tools.hpp"

namespace tavrin::cua::computer {

Task<ToolAnswer> LiveDesktopTools::computer_tool_dispatch(const ComputerToolCall& call, nlohmann::json arguments) {
  auto running = computer::computer_tool_dispatch(call.session_id, call.tool_name, std::move(arguments));
  co_return co_await std::move(running);
}

Task<std::expected<ComputerWindow, std::string>> LiveDesktopTools::find_target_window(
    std::optional<std::uint32_t> window_id, std::optional<std::string> app) {
  auto finding = computer::find_target_window(window_id, std::move(app));
  co_return co_await std::move(finding);
}

std::expected<std::vector<ComputerWindow>, std::string> LiveDesktopTools::matching_open_windows(const std::string& app) {
  return computer::matching_open_windows(app);
}

}  // namespace tavrin::cua::computer
