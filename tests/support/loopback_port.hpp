// A loopback port for a program that a test starts and that must bind it itself.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::test {

// A port on 127.0.0.1 that nobody holds at the moment of the call and that no other test process is given
// while this one runs.
std::uint16_t free_loopback_port();

// A socket connected to 127.0.0.1:`port` (-1 when the connection failed); the caller closes it.
int connect_loopback(std::uint16_t port);

// Sends `request` as it stands to 127.0.0.1:`port` and reads every byte of the answer until the peer
// closes (empty when the connection failed).
std::string loopback_exchange(std::uint16_t port, const std::string& request);

// Waits until something accepts connections on 127.0.0.1:`port`, for a server a program starts: a bound of ten
// seconds only stops a broken run from hanging.
void wait_for_loopback_listener(std::uint16_t port);

}  // namespace tavrin::test
