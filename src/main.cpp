#include <string>
#include <vector>

#include "app/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return tavrin::app::run_process_entry(args);
}
