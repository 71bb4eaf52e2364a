// Workflow recording and replay session process modes (--cua-record, --cua-replay). Each builds its own
// runtime and reports on standard output with its line markers.
#pragma once

#include <optional>
#include <string>

namespace tavrin::cua {

void run_recording_session(std::optional<std::string> name, std::string context);
void run_replay_session(std::string workflow, std::string context, bool away);

}  // namespace tavrin::cua
