// The personal account's signed-in sessions, one per device: the list the maker cloud answers and
// the revocation of one session (or all), ending this device's own enrolment when its session goes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/personal_credential.hpp"
#include "auth/services.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::auth::personal {

struct Device {
  Uuid session_id;
  std::string device_label;
  std::string platform;
  std::string last_active_at;  // as received
  bool current = false;

  friend bool operator==(const Device&, const Device&) = default;
};

// The `sessions` of the service's answer ({"sessions":[Device...]}); one bad entry fails the whole read.
[[nodiscard]] Result<std::vector<Device>> read_devices_json(std::string_view text);
// The list as the interface gets it: a compact JSON array of Device objects.
std::string write_devices_json(const std::vector<Device>& devices);

// The JSON array text, or the transport's text, "Cannot list signed-in devices" or "Invalid signed-in
// device list".
[[nodiscard]] Task<Result<std::string>> list_personal_sessions(const AuthServices& services = program_auth_services());
// Revokes one session, or all without an id; the own session's revocation also ends this device's
// enrolment. Errors: the transport's text, "Cannot revoke the selected session", or the text of
// ending the enrolment.
[[nodiscard]] Task<Status> revoke_personal_session(std::optional<Uuid> id,
                                                   const AuthServices& services = program_auth_services());

}  // namespace tavrin::auth::personal
