// Starting applications for the computer-use tools. Only applications start: a desktop entry by id or
// Name, the entry whose Exec names the program asked for, or a document by path in the entry that opens
// it. A bare program no entry names (a shell, an interpreter, poweroff) and a script are no
// applications. xdg-open and shells are never involved.
//
// The caller judges the plan (its names, Terminal and Categories) before it starts anything:
//
//   auto plan = plan_launch("gnome-calculator", launch_environment());   // org.gnome.Calculator.desktop
//   if (plan && !cua::launch_denial({plan->names, plan->terminal, plan->categories})) (void)start_launch(*plan);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/computer_desktop.hpp"

namespace tavrin::platform::x11 {

// Where entries, their file associations and programs are looked for, most important first.
struct LaunchEnvironment {
  std::vector<std::filesystem::path> data_dirs;     // $XDG_DATA_HOME, then $XDG_DATA_DIRS
  std::vector<std::filesystem::path> config_dirs;   // $XDG_CONFIG_HOME, then $XDG_CONFIG_DIRS
  std::vector<std::filesystem::path> program_dirs;  // $PATH
};

// This process's, from its environment with the XDG defaults.
LaunchEnvironment launch_environment();

// As `ComputerDesktop::plan_launch` describes; nothing starts.
[[nodiscard]] Result<LaunchPlan> plan_launch(std::string_view target, const LaunchEnvironment& environment);
// Starts the plan's entry (with its document), without waiting for it. A Chromium browser is started
// with its pages' accessibility tree switched on.
[[nodiscard]] Status start_launch(const LaunchPlan& plan);

// A window's program as a launch would find it: the entry of the first of `entry_ids` (the window's
// application id and class names, as "<id>.desktop" has them) that has one, else the visible entry whose Exec
// names `program` (the file behind the window's process), with the names of `program` and of every file a
// link on the way to it points at.
[[nodiscard]] WindowProgram describe_window_program(const std::vector<std::string>& entry_ids,
                                                    const std::optional<std::filesystem::path>& program,
                                                    const LaunchEnvironment& environment);

}  // namespace tavrin::platform::x11
