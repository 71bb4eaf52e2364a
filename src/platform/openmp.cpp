#include "platform/openmp.hpp"

#include <dlfcn.h>

namespace tavrin::platform {

void run_parallel_regions_on_this_thread() {
  // Looked up rather than linked: the runtime is the one the recognizer brought, if any.
  using SetLevels = void (*)(int);
  if (auto set = reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) set(0);
}

}  // namespace tavrin::platform
