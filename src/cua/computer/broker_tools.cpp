#include "cua/computer/broker_tools.hpp"

#include <nlohmann/json.hpp>

#include "cua/computer/computer_tools.hpp"

namespace tavrin::cua::computer {

Task<ToolAnswer> DesktopComputerTools::run(ComputerToolCall call, nlohmann::json arguments) {
  auto running = computer_tool_dispatch(std::move(call.session_id), std::move(call.tool_name), std::move(arguments));
  co_return co_await std::move(running);
}

}  // namespace tavrin::cua::computer
