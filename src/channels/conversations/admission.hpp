// Inbound admission: the road of every message an adapter receives. The connection and the transport's
// inbound check come first, echoes of the app's own sends and messages with nothing to admit are dropped,
// then one store transaction queues a turn, joins an album, or records a duplicate, conflict or refusal;
// the change is published and the worker loop woken.
//
//   auto admitted = co_await admit_inbound_message(app, handle, std::move(message));
//   if (!admitted) log(admitted.error().what());  // adapters only tell success from failure
#pragma once

#include <string_view>

#include "channels/conversations/registration.hpp"
#include "channels/inbound/remote_message.hpp"
#include "channels/store/admission.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::channels {

inline constexpr std::string_view kConnectionNoLongerActive = "The channel connection is no longer active";
inline constexpr std::string_view kConnectionChanged = "The channel connection changed";
inline constexpr std::size_t kInboundIdLimit = 1024;  // bytes

// Success with the outcome (Refused and Ignored included), or a failure text the adapter logs.
[[nodiscard]] Task<Result<AdmissionOutcome>> admit_inbound_message(platform::framework::AppHandle app,
                                                                   AdapterHandlePtr handle, RemoteMessage message);

}  // namespace tavrin::channels
