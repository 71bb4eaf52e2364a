#include "core/log.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("Tavrin: the desktop program is not built yet.");
  return 0;
}
