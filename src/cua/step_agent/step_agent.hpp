// The step agent: settles one replay step the runner could not, in at most 10 model turns. Each turn it
// observes the application window as an indexed element list, sends the conversation with its sixteen
// tools, carries out the one call that comes back and decides whether the step is finished: on evidence
// through `step_done`, or when a later step's target is already on screen. Loops, actions that change
// nothing and the run's 40-call budget end it with "not done".
//
//   services.step_agent = make_step_agent({.road = harness_tool_call_road(harness), .recognize_text = …});
#pragma once

#include <functional>
#include <string>

#include "core/runtime.hpp"
#include "cua/harness/runner.hpp"
#include "cua/ocr/vision.hpp"
#include "cua/replay/run/run_state.hpp"

namespace tavrin::cua::step_agent {

struct StepAgentServices {
  // How a model request goes out ("bridge") and how the agent waits between retryable failures.
  ToolCallRoad road;
  // How `read_screen` recognises a window's or a page's text: the Time Machine's recogniser, which tells
  // its failures once. Not set: the screen reads as holding no text.
  ocr::ScreenTextRecognizer recognize_text{};
};

// The runner's step agent over these services.
replay::StepAgent make_step_agent(StepAgentServices services);

// One invocation: true when the step is accomplished (the run goes on at the next step).
Task<bool> replay_step_agent(const StepAgentServices& services, replay::RunState& run, std::string app,
                             std::uint8_t step_mode);

}  // namespace tavrin::cua::step_agent
