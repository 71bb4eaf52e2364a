// The account transition: winds down what the running account has going (a workflow recording, Time
// machine exports, workflow sessions, replays), lets children started from now on outlive this process,
// and restarts the program so that it comes up in the account that is current by then. Run by the
// account commands and, once they exist, by sign-in and sign-out.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

inline constexpr std::string_view kAccountTransitionEvent = "account-transition";

// Emits "account-transition" with null just before the restart is asked for, or with the failure text
// when the transition fails; a failed transition restores the containment of children.
Task<Status> with_account_transition(platform::framework::AppHandle app);

// The text of a failed step whose undoing of the containment change may fail too.
std::string with_containment_restore(std::string failure, const Status& restored);

}  // namespace tavrin::app
