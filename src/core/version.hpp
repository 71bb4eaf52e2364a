// The program's own version, as every part of it reports it (the desktop program, the agent runtime's
// client information, the MCP server's identity, update checks). The build reads it from here too.
#pragma once

namespace tavrin {

inline constexpr const char* kAppVersion = "0.2.26";

}  // namespace tavrin
