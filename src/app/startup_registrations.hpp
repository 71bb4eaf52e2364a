// The seams the desktop start-up fills for the subsystems that cannot call their owners directly, and a
// loud account of each one it leaves on its stand-in: an owner that is not built yet is a known gap, an
// owner that is built but was not wired is a fault.
#pragma once

#include <string>
#include <vector>

#include "platform/framework/app.hpp"

namespace tavrin::app {

struct MissingRegistration {
  std::string seam;
  std::string why;
  bool fault = false;  // the owner exists and start-up should have wired it
};

// Why each seam a subsystem reported as left out is missing, plus the seams served outside the desktop
// process that this start-up knows to be missing; in the order given.
std::vector<MissingRegistration> explain_missing_registrations(const std::vector<std::string>& missing);

// Fills every seam whose owner is built (analytics for the personal cloud sign-in, the sign-ins and the
// personal cloud for the model subsystem, the interface and the status reports for the agent runtime's
// chat path) and answers those left missing.
std::vector<MissingRegistration> register_startup_seams(const platform::framework::AppHandle& app);

// One log line per missing seam: a warning for a known gap, an error for a fault.
void log_missing_registrations(const std::vector<MissingRegistration>& missing);

}  // namespace tavrin::app
