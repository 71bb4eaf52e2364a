// Bodies that follow in the next change; each fails clearly meanwhile.
#include "channels/conversations/admission.hpp"
#include "channels/conversations/events.hpp"
#include "channels/conversations/registration.hpp"
#include "channels/conversations/service.hpp"

namespace tavrin::channels {

namespace {
Error not_built() { return Error("the channel conversation service is not available yet"); }
}  // namespace

ConversationService::ConversationService(database::app::AppDatabase database_in, platform::framework::AppHandle app_in,
                                         std::string launch_id_in, ConversationTimings timings_in,
                                         std::shared_ptr<const Clock> clock_in)
    : database(std::move(database_in)), app(std::move(app_in)), launch_id(std::move(launch_id_in)),
      timings(timings_in), clock(std::move(clock_in)) {}

std::int64_t ConversationService::now_millis() const {
  return static_cast<std::int64_t>(unix_millis(clock->system_now()));
}

ConversationServices::ConversationServices(ConversationServiceOptions options) : options_(std::move(options)) {}

Task<Result<SharedConversationService>> ConversationServices::get_or_start(platform::framework::AppHandle /*app*/) {
  co_return std::unexpected(not_built());
}

Task<std::vector<SharedConversationService>> ConversationServices::services() { co_return std::vector<SharedConversationService>{}; }

Task<Result<SharedConversationService>> conversation_service(platform::framework::AppHandle /*app*/) {
  co_return std::unexpected(not_built());
}

AdapterHandle::AdapterHandle(std::shared_ptr<AdapterRegistration> registration, std::weak_ptr<ConversationService> service)
    : registration_(std::move(registration)), service_(std::move(service)) {}
AdapterHandle::~AdapterHandle() = default;

Task<Result<AdapterHandlePtr>> register_channel_adapter(platform::framework::AppHandle /*app*/,
                                                        std::shared_ptr<ChannelTransport> /*transport*/) {
  co_return std::unexpected(not_built());
}
Task<void> close_adapter_registration(AdapterHandlePtr /*handle*/) { co_return; }
ChannelIdentity handle_identity(const AdapterHandle& handle) { return handle.registration()->identity; }
Task<Result<AdapterHandlePtr>> register_whatsapp_adapter(platform::framework::AppHandle /*app*/, WhatsAppLink /*link*/,
                                                         WhatsAppRegistrationSlot& /*slot*/) {
  co_return std::unexpected(not_built());
}
void remove_registration(ConversationService& /*service*/, const std::shared_ptr<AdapterRegistration>& /*registration*/) {}
void release_adapter_handle(const std::shared_ptr<AdapterRegistration>& /*registration*/,
                            const std::weak_ptr<ConversationService>& /*service*/) {}
Task<void> clear_account_authorization_holds(SharedConversationService /*service*/, std::string /*platform*/,
                                             std::string /*account_id*/) {
  co_return;
}
std::shared_ptr<AdapterRegistration> find_live_registration(const ConversationService& /*service*/,
                                                            const ChannelConversationRecord& /*conversation*/) {
  return nullptr;
}
std::shared_ptr<AdapterRegistration> find_live_registration(const ConversationService& /*service*/,
                                                            std::string_view /*platform*/, std::string_view /*account_id*/) {
  return nullptr;
}

Task<void> emit_conversation_changed(SharedConversationService /*service*/, std::string /*conversation_id*/) { co_return; }
ConversationConnection conversation_connection(const ConversationService& /*service*/,
                                               const ChannelConversationRecord& /*conversation*/) {
  return {};
}
nlohmann::ordered_json channel_turn_draft_json(const ChannelTurnDraft& /*draft*/) { return nullptr; }
nlohmann::ordered_json conversation_summary_json(const ChannelConversationRecord& /*conversation*/,
                                                 const ConversationConnection& /*connection*/) {
  return nullptr;
}
nlohmann::ordered_json conversation_view_json(const ChannelConversationSnapshot& /*snapshot*/,
                                              const ConversationConnection& /*connection*/,
                                              const std::optional<ChannelTurnDraft>& /*draft*/) {
  return nullptr;
}
nlohmann::ordered_json enqueued_turn_json(const EnqueuedChannelTurn& /*enqueued*/) { return nullptr; }

Task<Result<AdmissionOutcome>> admit_inbound_message(platform::framework::AppHandle /*app*/, AdapterHandlePtr /*handle*/,
                                                     RemoteMessage /*message*/) {
  co_return std::unexpected(not_built());
}

}  // namespace tavrin::channels
