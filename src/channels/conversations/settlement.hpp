// Settling a send whose fate is uncertain: the adapter looks the message up in the platform's history;
// found acknowledges it, certainly absent retries or fails it like a refusal, no answer leaves it
// uncertain. Such a delivery is never sent again on its own.
#pragma once

#include <memory>

#include "channels/store/deliveries.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels {

class ConversationService;
struct AdapterRegistration;

inline constexpr std::string_view kProviderNotSentText = "The provider confirmed this message was not sent";

// `delivery` as the caller last read it. Errors: the conversation read, a refused authorization, the
// outcome's recording.
[[nodiscard]] Task<Status> settle_delivery_attempt(std::shared_ptr<ConversationService> service,
                                                   std::shared_ptr<AdapterRegistration> registration,
                                                   ChannelDeliveryRecord delivery);

}  // namespace tavrin::channels
