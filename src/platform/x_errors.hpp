// Xlib's default error handler ends the process. Connections registered here have their errors kept for
// the thread that made the request instead (take it after an XSync); other connections' errors go to the
// handler that was installed before.
//
//   watch_x_errors(display);  clear_x_error();  XGrabKey(...);  XSync(display, False);
//   if (int code = take_x_error()) return fail(x_error_text(display, code));
#pragma once

#include <string>

typedef struct _XDisplay Display;

namespace tavrin::platform {

void watch_x_errors(Display* display);
void unwatch_x_errors(Display* display);
void clear_x_error();
// The error code of the calling thread's last failed request on a watched connection (0: none), cleared.
int take_x_error();
std::string x_error_text(Display* display, int code);

}  // namespace tavrin::platform
