#include "model_supervisor/supervisor.hpp"

#include <cstdio>

namespace tavrin::model_supervisor {

int model_supervisor_main(std::span<const std::string> /*args*/) {
  std::fputs("model supervisor runtime failed: the model supervisor is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace tavrin::model_supervisor
