#include "cua/computer/broker_tools.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::cua::computer {

Task<ToolAnswer> LiveDesktopTools::computer_tool_dispatch(const ComputerToolCall& call, nlohmann::json arguments) {
  auto running = computer::computer_tool_dispatch(desktop_.context(), call, std::move(arguments));
  co_return co_await std::move(running);
}

Task<Result<ComputerWindow>> LiveDesktopTools::find_target_window(std::optional<std::uint32_t> window_id,
                                                                  std::optional<std::string> app) {
  std::optional<std::string_view> name;
  if (app) name = *app;
  co_return computer::find_target_window(desktop_.context(), window_id, name);
}

Result<std::vector<ComputerWindow>> LiveDesktopTools::matching_open_windows(const std::string& app) {
  return computer::matching_open_windows(desktop_.context(), app);
}

}  // namespace tavrin::cua::computer
