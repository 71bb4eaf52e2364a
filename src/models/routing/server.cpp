#include "models/routing/server.hpp"

#include <cstdlib>

#include <fmt/core.h>

#include "models/local_endpoint.hpp"

namespace tavrin::models::routing {

std::uint16_t routing_port() {
  if (std::getenv("TAVRIN_ROUTING_PORT") != nullptr) return env_port("TAVRIN_ROUTING_PORT", kDefaultRoutingPort);
  if (std::getenv("TAVRIN_SRE_PORT") != nullptr) {
    fmt::print(stderr, "[routing] TAVRIN_SRE_PORT is deprecated; use TAVRIN_ROUTING_PORT\n");
    return env_port("TAVRIN_SRE_PORT", kDefaultRoutingPort);
  }
  return kDefaultRoutingPort;
}

}  // namespace tavrin::models::routing
