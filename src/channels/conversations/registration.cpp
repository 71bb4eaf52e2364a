#include "channels/conversations/registration.hpp"

#include "channels/conversations/events.hpp"
#include "database/app/channel_conversations.hpp"

namespace tavrin::channels {

namespace {

// The exclusive side of the gate, taken and given back at once: waits for the delivery runs holding it.
Task<void> drain_delivery_gate(std::shared_ptr<AsyncSharedMutex> gate) {
  AsyncSharedMutex::Lock drained = co_await gate->lock();
  drained.reset();
}

Task<Result<AdapterHandlePtr>> register_with_service(SharedConversationService service,
                                                     std::shared_ptr<ChannelTransport> transport) {
  ChannelIdentity identity = transport->identity();
  if (identity.platform.empty() || identity.account_id.empty()) {
    co_return std::unexpected(Error(std::string(kAccountNotVerified)));
  }
  const std::string key = registration_key(identity.platform, identity.account_id);

  std::shared_ptr<AdapterRegistration> replaced = service->adapter_registry.with([&](auto& registry) {
    std::shared_ptr<AdapterRegistration> old;
    if (auto found = registry.find(key); found != registry.end()) {
      old = std::move(found->second);
      registry.erase(found);
    }
    return old;
  });
  if (replaced) {
    replaced->cancellation.cancel();
    co_await drain_delivery_gate(replaced->delivery_gate);
    replaced.reset();
  }

  auto registration = std::make_shared<AdapterRegistration>();
  registration->identity = identity;
  registration->transport = std::move(transport);
  service->message_limits.with([&](auto& limits) { limits[key] = registration->transport->message_limit(); });
  service->adapter_registry.with([&](auto& registry) { registry[key] = registration; });

  co_await clear_account_authorization_holds(service, identity.platform, identity.account_id);
  service->wake.set();
  co_return std::make_shared<AdapterHandle>(registration, std::weak_ptr<ConversationService>(service));
}

std::string whatsapp_user_part(std::string_view address) {
  address = address.substr(0, address.find('@'));
  return std::string(address.substr(0, address.find(':')));
}

}  // namespace

AdapterHandle::AdapterHandle(std::shared_ptr<AdapterRegistration> registration, std::weak_ptr<ConversationService> service)
    : registration_(std::move(registration)), service_(std::move(service)) {}

AdapterHandle::~AdapterHandle() { release_adapter_handle(registration_, service_); }

Task<Result<AdapterHandlePtr>> register_channel_adapter(platform::framework::AppHandle app,
                                                        std::shared_ptr<ChannelTransport> transport) {
  Result<SharedConversationService> service = co_await conversation_service(std::move(app));
  if (!service) co_return std::unexpected(std::move(service).error());
  co_return co_await register_with_service(std::move(*service), std::move(transport));
}

Task<void> close_adapter_registration(AdapterHandlePtr handle) {
  if (!handle) co_return;
  const std::shared_ptr<AdapterRegistration>& registration = handle->registration();
  registration->cancellation.cancel();
  // Held until the account's holds are cleared, so a delivery run cannot start on it meanwhile.
  AsyncSharedMutex::Lock gate = co_await registration->delivery_gate->lock();
  if (SharedConversationService service = handle->service()) {
    remove_registration(*service, registration);
    co_await clear_account_authorization_holds(service, registration->identity.platform,
                                               registration->identity.account_id);
  }
}

ChannelIdentity handle_identity(const AdapterHandle& handle) { return handle.registration()->identity; }

Task<Result<AdapterHandlePtr>> register_whatsapp_adapter(platform::framework::AppHandle app, WhatsAppLink link,
                                                         WhatsAppRegistrationSlot& slot) {
  if (!link.connected) co_return std::unexpected(Error(std::string(kWhatsAppDisconnected)));
  if (!link.own_phone_address) co_return std::unexpected(Error(std::string(kWhatsAppNoPhoneIdentity)));
  const std::string user = whatsapp_user_part(*link.own_phone_address);
  if (user.empty()) co_return std::unexpected(Error(std::string(kWhatsAppNoPhoneIdentity)));
  const std::string account_id = user + "@" + std::string(kWhatsAppUserServer);

  auto held = co_await slot.handle.lock();
  if (AdapterHandlePtr& current = *held; current) {
    if (!current->registration()->cancellation.cancelled() && current->registration()->identity.account_id == account_id) {
      co_return current;
    }
    AdapterHandlePtr previous = std::exchange(current, nullptr);
    co_await close_adapter_registration(previous);
  }
  Result<bool> self_chat = link.self_chat_mode ? link.self_chat_mode() : Result<bool>(true);
  if (!self_chat) co_return std::unexpected(std::move(self_chat).error());
  ChannelIdentity identity{.platform = "whatsapp", .account_id = account_id, .self_address = "+" + user};
  std::shared_ptr<ChannelTransport> transport = link.make_transport(identity, *self_chat);
  Result<AdapterHandlePtr> registered = co_await register_channel_adapter(std::move(app), std::move(transport));
  if (registered) *held = *registered;
  co_return registered;
}

void remove_registration(ConversationService& service, const std::shared_ptr<AdapterRegistration>& registration) {
  const std::string key = registration->key();
  service.adapter_registry.with([&](auto& registry) {
    if (auto found = registry.find(key); found != registry.end() && found->second == registration) registry.erase(found);
    service.wake.set();
  });
}

void release_adapter_handle(const std::shared_ptr<AdapterRegistration>& registration,
                            const std::weak_ptr<ConversationService>& service_ref) {
  registration->cancellation.cancel();
  SharedConversationService service = service_ref.lock();
  if (!service) return;
  remove_registration(*service, registration);
  spawn(service->executor,
        clear_account_authorization_holds(service, registration->identity.platform, registration->identity.account_id),
        "channel account release");
}

Task<void> clear_account_authorization_holds(SharedConversationService service, std::string platform,
                                             std::string account_id) {
  auto listed = co_await database::app::list_channel_conversations(service->database, platform);
  if (!listed) co_return;
  for (const ChannelConversationRecord& conversation : *listed) {
    if (conversation.account_id != account_id) continue;
    if (find_live_registration(*service, conversation)) {
      service->authorization_refusals.with([&](auto& refusals) { refusals.erase(conversation.id); });
      service->authorization_holds.with([&](auto& holds) { holds.erase(conversation.id); });
    }
    co_await emit_conversation_changed(service, conversation.id);
  }
}

std::shared_ptr<AdapterRegistration> find_live_registration(const ConversationService& service,
                                                            std::string_view platform, std::string_view account_id) {
  const std::string key = registration_key(platform, account_id);
  return service.adapter_registry.with([&](const auto& registry) -> std::shared_ptr<AdapterRegistration> {
    auto found = registry.find(key);
    if (found == registry.end() || found->second->cancellation.cancelled()) return nullptr;
    return found->second;
  });
}

std::shared_ptr<AdapterRegistration> find_live_registration(const ConversationService& service,
                                                            const ChannelConversationRecord& conversation) {
  return find_live_registration(service, conversation.platform, conversation.account_id);
}

}  // namespace tavrin::channels
