#include <string>
#include <vector>

#include "app/entry.hpp"
#include "core/sanitizers.hpp"
#include "platform/heap_return.hpp"

#if defined(TAVRIN_ADDRESS_SANITIZED)
// The sanitized builds check for leaks at exit. fontconfig keeps its font tables for the life of the
// process and frees them only in FcFini, which pango (and so the overlays and the tray) never calls; they
// are no leak of ours. Tesseract keeps the word lists it loads in a cache of its own that lives as long as the
// process (its DawgCache), which nothing ever empties.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libtesseract.so\n"; }
#endif

int main(int argc, char** argv) {
  // Before any thread starts: a program that served a load would otherwise keep one arena's peak per
  // thread that ever allocated.
  tavrin::platform::bound_heap_arenas();
  std::vector<std::string> args(argv, argv + argc);
  return tavrin::app::run_process_entry(args);
}
