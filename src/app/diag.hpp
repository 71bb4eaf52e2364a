// Start-up and background diagnostics of the desktop shell that go to standard error only ("[log] ...",
// "window: ...", "tray: ..."), never to the log file.
#pragma once

#include <string_view>

namespace tavrin::app {

// Writes `text` and a line feed to standard error in one write, known secrets redacted and control
// characters (line breaks among them) escaped.
void stderr_line(std::string_view text);
// A text of several lines, such as a start-up error box's: each of its lines written as such a line.
void stderr_lines(std::string_view text);

}  // namespace tavrin::app
