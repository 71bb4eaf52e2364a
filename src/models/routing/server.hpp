// The loopback routing server: the model gateway every model call of the program goes through.
#pragma once

#include <cstdint>

namespace tavrin::models::routing {

inline constexpr std::uint16_t kDefaultRoutingPort = 41100;

// TAVRIN_ROUTING_PORT when set (an invalid value gives the default), else the older TAVRIN_SRE_PORT
// with a deprecation line on standard error, else 41100. Read at every call.
std::uint16_t routing_port();

}  // namespace tavrin::models::routing
