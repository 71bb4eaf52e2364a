// Counters that change whenever the stored connection of a Google service changes, so that readers
// holding a snapshot can tell that the connection is no longer the one they saw. Gmail and Calendar have
// one each; Drive has none. The program's counters live in its Google account state.
#pragma once

#include <atomic>
#include <cstdint>

#include "integrations/google/mod.hpp"

namespace tavrin::integrations::google {

class GoogleServiceGenerations {
 public:
  // 0 when made; always 0 for Drive.
  std::uint64_t current(GoogleService service) const;
  // Called by the token code when a different token is stored or the token is removed, and on disconnect.
  // Drive has no counter: nothing changes.
  void bump(GoogleService service);

 private:
  std::atomic<std::uint64_t> gmail_{0};
  std::atomic<std::uint64_t> calendar_{0};
};

}  // namespace tavrin::integrations::google
