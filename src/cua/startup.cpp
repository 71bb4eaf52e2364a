#include "cua/startup.hpp"

#include "core/seams.hpp"

namespace tavrin::cua {

std::vector<std::string> register_cua_startup(CuaRegistrations registrations) {
  SeamRegistrar seams;
  seams.offer(kDebugLogSeam, std::move(registrations.debug_log), install_debug_log_sink);
  return std::move(seams).missing();
}

}  // namespace tavrin::cua
