// The Radar workspace of the running program: the one lock and import gate kept on the application, and
// for each operation the record around them with the program's app database, managed integrations,
// interface events and analytics. The record is made per operation because a record kept on the
// application that held the application would keep it alive for ever.
#pragma once

#include "memory/radar/workspace/document.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

// Keeps the locks on `app` unless it has them.
void register_radar_workspace(const platform::framework::AppHandle& app);
// The record for one operation; "Radar workspace is not available" when the locks were never kept.
Result<memory::radar::workspace::RadarWorkspace> program_radar_workspace(const platform::framework::AppHandle& app);

}  // namespace tavrin::app
