// The structured workflow runner as the program runs it: this display's desktop, the process's replay
// stop flag, the folders a workflow may read and the step agent on the harness's model road, handed to the
// replay session and the commands.
#pragma once

#include "cua/harness/transport.hpp"
#include "cua/replay_report.hpp"

namespace tavrin::app {

cua::ReplayRunner structured_replay_runner(const cua::HarnessServices& harness);

}  // namespace tavrin::app
