// The structured workflow runner as the program runs it: this display's desktop, the process's replay
// stop flag and the folders a workflow may read, handed to the replay session and the commands.
#pragma once

#include "cua/replay_report.hpp"

namespace tavrin::app {

cua::ReplayRunner structured_replay_runner();

}  // namespace tavrin::app
