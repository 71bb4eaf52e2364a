// Process-wide counters that change whenever the stored connection of a Google service changes, so that
// readers holding a snapshot can tell that the connection is no longer the one they saw. Gmail and
// Calendar have one each; Drive has none.
#pragma once

#include <cstdint>

#include "integrations/google/mod.hpp"

namespace tavrin::integrations::google {

// 0 when the process starts; always 0 for Drive.
std::uint64_t google_service_generation(GoogleService service);
// Called by the token code when a different token is stored or the token is removed, and on disconnect.
// Drive has no counter: nothing changes.
void bump_google_service_generation(GoogleService service);

}  // namespace tavrin::integrations::google
