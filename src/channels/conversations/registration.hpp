// Adapter registration: an adapter hands its ChannelTransport to the conversation service before it serves
// its account, keyed "platform:account", and closes the registration when it stops. Registering the same
// account again replaces the old registration once the delivery runs holding its gate have ended.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(AdapterHandlePtr handle, co_await register_channel_adapter(app, transport));
//   ... co_await admit_inbound_message(app, handle, message) for each received message ...
//   co_await close_adapter_registration(handle);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channels/conversations/service.hpp"
#include "channels/conversations/transport.hpp"
#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::channels {

inline constexpr std::string_view kAccountNotVerified = "The channel account was not verified";
inline constexpr std::string_view kWhatsAppDisconnected = "WhatsApp is disconnected";
inline constexpr std::string_view kWhatsAppNoPhoneIdentity = "WhatsApp has not confirmed its phone identity";
inline constexpr std::string_view kWhatsAppUserServer = "s.whatsapp.net";

// Shared by the registry, the adapter's handle and every task that uses it.
struct AdapterRegistration {
  ChannelIdentity identity;
  std::shared_ptr<ChannelTransport> transport;
  // Cancelled when the registration is replaced, closed or its last handle dropped; then it counts as
  // absent for every lookup.
  CancelToken cancellation;
  // Guards nothing but itself: a delivery run holds the shared side for its whole run; replacing and
  // closing take the exclusive side and so wait for those runs.
  std::shared_ptr<AsyncSharedMutex> delivery_gate = std::make_shared<AsyncSharedMutex>();

  std::string key() const { return registration_key(identity.platform, identity.account_id); }
};

// What registration gives the adapter, shared by its tasks. It never keeps the service alive; dropping
// the last reference releases the registration (cancels it, removes it unless a newer one took the key,
// and publishes the account's conversations as changed).
class AdapterHandle {
 public:
  AdapterHandle(std::shared_ptr<AdapterRegistration> registration, std::weak_ptr<ConversationService> service);
  ~AdapterHandle();
  AdapterHandle(const AdapterHandle&) = delete;
  AdapterHandle& operator=(const AdapterHandle&) = delete;

  const std::shared_ptr<AdapterRegistration>& registration() const { return registration_; }
  // Null once the service is gone.
  SharedConversationService service() const { return service_.lock(); }

 private:
  const std::shared_ptr<AdapterRegistration> registration_;
  const std::weak_ptr<ConversationService> service_;
};
using AdapterHandlePtr = std::shared_ptr<AdapterHandle>;

[[nodiscard]] Task<Result<AdapterHandlePtr>> register_channel_adapter(platform::framework::AppHandle app,
                                                                      std::shared_ptr<ChannelTransport> transport);
// Cannot fail; waits until the delivery runs on the registration have ended.
Task<void> close_adapter_registration(AdapterHandlePtr handle);
ChannelIdentity handle_identity(const AdapterHandle& handle);

// The WhatsApp adapter's one registration, replaced when the phone is linked to another number.
struct WhatsAppRegistrationSlot {
  AsyncMutexed<AdapterHandlePtr> handle;
};

// The linked WhatsApp client as registration asks it.
struct WhatsAppLink {
  bool connected = false;
  // The client's own phone-number address (its user part is used), none until the phone confirmed it.
  std::optional<std::string> own_phone_address{};
  // whatsapp_self_chat_mode: true unless the mode is "bot"; fails with the secret store's text.
  std::function<Result<bool>()> self_chat_mode{};
  // The transport over the client for the account ("<digits>@s.whatsapp.net"), its "+<digits>" address and
  // the self-chat flag.
  std::function<std::shared_ptr<ChannelTransport>(ChannelIdentity identity, bool self_chat)> make_transport{};
};

[[nodiscard]] Task<Result<AdapterHandlePtr>> register_whatsapp_adapter(platform::framework::AppHandle app,
                                                                       WhatsAppLink link,
                                                                       WhatsAppRegistrationSlot& slot);

// Removes the registry entry under the registration's key only when it is this very registration, then
// wakes the worker loop (also when nothing was removed).
void remove_registration(ConversationService& service, const std::shared_ptr<AdapterRegistration>& registration);
// What dropping a handle does; runs in whatever thread drops it and leaves all waiting to a task it starts.
void release_adapter_handle(const std::shared_ptr<AdapterRegistration>& registration,
                            const std::weak_ptr<ConversationService>& service);

// For each conversation of the account: where a live registration exists, its authorization refusal and
// hold go; a change is published for every one of them either way.
Task<void> clear_account_authorization_holds(SharedConversationService service, std::string platform,
                                             std::string account_id);

}  // namespace tavrin::channels
