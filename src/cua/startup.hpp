// What computer use takes from outside it, handed over in one record by the desktop start-up.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cua/harness/debug_log.hpp"

namespace tavrin::cua {

struct CuaRegistrations {
  // The sealed file the harness, synthesis and replay records go to; without it every record is dropped.
  std::shared_ptr<DebugLogWriter> debug_log;
};

// The names `register_cua_startup` gives the members of the record.
inline constexpr std::string_view kDebugLogSeam = "the computer-use debug log sink";

// Installs every member that is given and answers the names of those left out.
std::vector<std::string> register_cua_startup(CuaRegistrations registrations);

}  // namespace tavrin::cua
