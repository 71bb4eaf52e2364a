// What the step agent tells the model: its standing rules, and the first message of one step's
// invocation (the step, its briefing, the steps around it and the tools' guidance).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cua/computer/live.hpp"
#include "cua/replay/run/run_state.hpp"

namespace tavrin::cua::step_agent {

std::string system_prompt();

// `judged`: the user adjusted the step, so its instruction overrides the recording.
std::string first_message(const replay::RunState& run, std::size_t position, bool judged);

// A dialog in front that belongs to the application: its process's, or transient for one of its windows.
std::optional<std::uint32_t> app_dialog_window(computer::DesktopContext& desktop, std::string_view app);

}  // namespace tavrin::cua::step_agent
