// A loopback port for a program that a test starts and that must bind it itself.
#pragma once

#include <cstdint>

namespace tavrin::test {

// A port on 127.0.0.1 that nobody listens on at the moment of the call.
std::uint16_t free_loopback_port();

}  // namespace tavrin::test
