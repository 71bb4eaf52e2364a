// The broker's desktop tools: every `computer.*` call the broker's worker runs goes straight to the live
// tools on this process's desktop.
//
//   app.state<ComputerUseBrokerState>()->set_dispatcher(std::make_shared<computer::DesktopComputerTools>());
#pragma once

#include "cua/computer_dispatcher.hpp"

namespace tavrin::cua::computer {

class DesktopComputerTools final : public ComputerToolDispatcher {
 public:
  Task<ToolAnswer> run(ComputerToolCall call, nlohmann::json arguments) override;
};

}  // namespace tavrin::cua::computer
