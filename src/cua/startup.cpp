#include "cua/startup.hpp"

#include "core/seams.hpp"

namespace tavrin::cua {

std::vector<std::string> register_cua_startup(CuaRegistrations registrations) {
  SeamRegistrar seams;
  seams.offer(kDebugLogSeam, std::move(registrations.debug_log), install_debug_log_sink);
  return std::move(seams).missing();
}

CuaServices real_cua_services(models::routing::CompletionRoad road) {
  CuaServices services;
  services.harness = real_harness_services(std::move(road));
  services.input_desktop = platform::read_input_desktop;
  return services;
}

}  // namespace tavrin::cua
