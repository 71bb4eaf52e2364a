// The program's waits that tests shorten. The environment variable TAVRIN_TIMINGS, a JSON object of
// millisecond counts such as {"credential_owner_wait_ms": 0}, is read once, at the process's start
// (`read_timing_overrides`); every owner of a timings record takes its own members from what it gave,
// handed to it at start-up, and a count may only shorten a wait. The desktop keeps them on the
// application (`ProgramTimings`), with its own record for the start-up's long waits.
#pragma once

#include <chrono>
#include <string_view>

#include "accounts/credential_owner.hpp"
#include "core/timing_overrides.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

struct AppTimings {
  // How long a start waits for another process to give up the personal credential lock.
  std::chrono::milliseconds credential_owner_wait{accounts::kCredentialOwnerWait};
  // How long a chat title may take to come back from the model.
  std::chrono::milliseconds chat_title_limit{30000};
  // The pause between attempts to read a file an artifact import waits for.
  std::chrono::milliseconds artifact_import_retry{400};
  // How long the exit waits, after the ordered shutdown, for background work still running (a blocking
  // read that never returns must not keep the process alive).
  std::chrono::milliseconds exit_background_work_limit{5000};
  // How long each of the exit's database closes and checkpoints waits for the calls queued before it (a
  // call that never returns, a long queue); what is still queued then is reported as not written.
  std::chrono::milliseconds exit_database_close_limit{5000};
  // How much longer the memory index's close waits for the writes queued there that nothing else holds
  // (Radar feedback, sender mutes): lost once refused, they are drained before the quit gives them up.
  std::chrono::milliseconds exit_database_drain_limit{5000};
};

// The defaults, shortened where `overrides` names a member.
AppTimings app_timings(const TimingOverrides& overrides);

// TAVRIN_TIMINGS as the process found it (none when unset or empty); fails when it is not a JSON object.
// A member whose value is not an unsigned count is left out.
[[nodiscard]] Result<TimingOverrides> read_timing_overrides();
// For the desktop, on standard error: a value that is not a JSON object, and each member left out or
// taken by no record.
void report_timing_overrides(const Result<TimingOverrides>& read);

// What the desktop application keeps of them.
struct ProgramTimings {
  TimingOverrides overrides;
  AppTimings app;
};
// The application's; the defaults when it keeps none (an application a test built).
ProgramTimings program_timings(const platform::framework::AppHandle& app);

}  // namespace tavrin::app
