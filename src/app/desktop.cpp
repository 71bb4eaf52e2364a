#include "app/desktop.hpp"

#include <cstdio>
#include <cstdlib>

namespace tavrin::app {

[[noreturn]] void run_desktop_app() {
  std::fputs("Tavrin: the desktop program is not built yet.\n", stdout);
  std::exit(0);
}

}  // namespace tavrin::app
