// Consent changes: the user's analytics switch, each switch-off starting a new consent period, the
// context published to the app database for every other producer of events, and the flush of what the
// client still holds.
#pragma once

#include <functional>
#include <memory>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::analytics {

struct AnalyticsState;

// Publishes the current context to the state's outbox database, else to its shared one (emptying the
// outbox unless it continues the published consent period); a database that cannot be had is the error.
Task<Status> sync_analytics_context(AnalyticsState& state);

// Switches analytics on or off under the consent lock: off closes the send gate at once, starts a new
// consent period and forgets the pending first-cloud marker, the last launched version and the
// identification; on keeps the period and, once saved and published, opens the gate, calls `changed`
// (the interface's event) and identifies the account. A failed switch-on is rolled back into a new
// period with analytics off. The client's flush is waited for at most its consent wait; whatever it left
// queued is dropped, as it belongs to the closed period. The save's error first, then the publication's.
Task<Status> analytics_set_enabled(std::shared_ptr<AnalyticsState> state, bool enabled, std::function<void()> changed);

// A fresh anonymous identity at sign-out: the leaving account's context is kept as the outgoing one
// (unless one is kept already, or analytics is shutting down), the account id and its identification
// are forgotten and the device id is new. A save failure is logged only.
Task<void> reset_identity_for_sign_out(std::shared_ptr<AnalyticsState> state);

}  // namespace tavrin::analytics
