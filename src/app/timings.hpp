// The long waits of the desktop start-up, in one record so that tests can shorten them. The program uses
// the defaults; the environment variable TAVRIN_TIMINGS, a JSON object of millisecond counts such as
// {"credential_owner_wait_ms": 0}, may only shorten a wait, never lengthen it.
#pragma once

#include <chrono>

#include "accounts/credential_owner.hpp"

namespace tavrin::app {

struct AppTimings {
  // How long a start waits for another process to give up the personal credential lock.
  std::chrono::milliseconds credential_owner_wait{accounts::kCredentialOwnerWait};
  // How long a chat title may take to come back from the model.
  std::chrono::milliseconds chat_title_limit{30000};
  // The pause between attempts to read a file an artifact import waits for.
  std::chrono::milliseconds artifact_import_retry{400};
};

// The defaults with TAVRIN_TIMINGS applied; an unreadable value or an unknown member is ignored with
// a line on standard error.
AppTimings app_timings();

}  // namespace tavrin::app
