#include "cua/startup.hpp"

namespace tavrin::cua {

CuaServices real_cua_services(models::routing::CompletionRoad road) {
  CuaServices services;
  services.harness = real_harness_services(std::move(road));
  services.input_desktop = platform::read_input_desktop;
  return services;
}

}  // namespace tavrin::cua
