// Start-up and background diagnostics of the desktop shell that go to standard error only ("[log] ...",
// "window: ...", "tray: ..."), never to the log file.
#pragma once

#include <string_view>

namespace tavrin::app {

// Writes `text` and a line feed to standard error in one write.
void stderr_line(std::string_view text);

}  // namespace tavrin::app
