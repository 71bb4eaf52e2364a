// One pass of a conversation's outgoing chunks through its adapter: sends an earlier pass left open become
// uncertain, uncertain ones are settled against the platform, then due chunks are claimed and sent one at a
// time, in order, and every result is recorded.
//
//   Status run = co_await pump_conversation_deliveries(service, conversation, registration);
#pragma once

#include <chrono>
#include <memory>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/channel_conversations.hpp"

namespace tavrin::channels {

class ConversationService;
struct AdapterRegistration;

inline constexpr int kPumpCyclesPerRun = 32;
// An uncertain delivery's confirmation begins at most this often; older notes are forgotten.
inline constexpr std::chrono::seconds kConfirmationSpacing{60};
inline constexpr std::chrono::seconds kConfirmationForgetAfter{3600};

// Holds the shared side of the registration's delivery gate for the whole run. Errors: a database
// failure, a refused authorization (its text), "wire id must not be empty", a settlement failure.
[[nodiscard]] Task<Status> pump_conversation_deliveries(std::shared_ptr<ConversationService> service,
                                                        database::app::ChannelConversationRecord conversation,
                                                        std::shared_ptr<AdapterRegistration> registration);

}  // namespace tavrin::channels
