// The WhatsApp channel's adapter: one task per process that runs session after session over the
// sidecar's WhatsApp client, keeps the pairing state, registers the WhatsApp transport once connected
// and hands each inbound message through the mode gate, allow-list and content filter to admission.
// Its collaborators come in WhatsAppAdapterServices (production_whatsapp_services builds them).
//
//   CancelToken stop;
//   spawn(executor, whatsapp_adapter_task(services, stop), "whatsapp adapter");
//   stop.cancel();  // the task ends after retiring its run
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "channels/conversations/registration.hpp"
#include "channels/conversations/transport.hpp"
#include "channels/inbound/whatsapp_config.hpp"
#include "channels/inbound/whatsapp_media.hpp"
#include "channels/inbound/whatsapp_pairing.hpp"
#include "channels/inbound/whatsapp_session.hpp"
#include "channels/inbound/whatsapp_sidecar.hpp"
#include "channels/settings.hpp"
#include "core/clock.hpp"
#include "core/locked_value.hpp"

namespace tavrin::channels::inbound {

inline constexpr std::string_view kWhatsAppLogTarget = "channels::inbound::whatsapp";

// The sidecar's client as the transport and the handlers see it: connection, own addresses, requests.
class WhatsAppClient {
 public:
  explicit WhatsAppClient(std::shared_ptr<WhatsAppSidecar> sidecar) : sidecar_(std::move(sidecar)) {}

  bool connected() const;
  void set_connected(bool connected);
  // "<digits>@s.whatsapp.net" and "<lid>@lid", device suffixes dropped; none while unknown.
  std::optional<std::string> own_phone() const;
  std::optional<std::string> own_lid() const;
  void set_identity(const nlohmann::json& event);
  [[nodiscard]] Task<Result<nlohmann::json>> request(nlohmann::json request,
                                                     std::chrono::steady_clock::duration limit = std::chrono::seconds(30));
  WhatsAppSidecar& sidecar() { return *sidecar_; }

 private:
  std::shared_ptr<WhatsAppSidecar> sidecar_;
  struct OwnAddresses {
    std::optional<std::string> phone, lid;
  };
  LockedValue<bool> connected_;
  LockedValue<OwnAddresses> own_;
};

// The client's message id for a time in whole seconds and the own address: "3EB0" and 18 hex digits.
std::string whatsapp_message_id(int64_t seconds, const std::optional<std::string>& own_address);

// Collaborators of the transport.
struct WhatsAppTransportServices {
  std::function<Task<Result<ChannelEnv>>()> load_env;
  std::shared_ptr<RecentOutgoingIds> recent;
  WhatsAppMediaOptions media;
  std::chrono::steady_clock::duration send_limit = std::chrono::seconds(30);
  // Its wall clock stamps the wire ids.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};

class WhatsAppTransport final : public ChannelTransport {
 public:
  WhatsAppTransport(ChannelIdentity identity, std::shared_ptr<WhatsAppClient> client, bool self_chat,
                    WhatsAppTransportServices services)
      : identity_(std::move(identity)), client_(std::move(client)), self_chat_(self_chat), services_(std::move(services)) {}

  ChannelIdentity identity() override { return identity_; }
  MessageLimit message_limit() override { return {4000, MessageLengthUnit::Characters}; }
  std::optional<std::string> next_wire_id() override;
  Task<InboundCheck> check_inbound(RemoteMessage message) override;
  Task<std::optional<std::string>> check_chat_authorization(std::string chat) override;
  Task<ChannelSendResult> send(OutboundChannelMessage message) override;
  Task<AttachmentFetch> fetch_attachment(RemoteMessage message, chat::RemoteAttachment attachment,
                                         std::filesystem::path destination, CancelToken cancel) override;

 private:
  std::optional<std::string> owner_address() const;
  const ChannelIdentity identity_;
  const std::shared_ptr<WhatsAppClient> client_;
  const bool self_chat_;
  const WhatsAppTransportServices services_;
};

struct WhatsAppTimings {
  std::chrono::steady_clock::duration heartbeat = std::chrono::seconds(30);
  std::chrono::steady_clock::duration logout_wait = std::chrono::seconds(2);
  std::chrono::steady_clock::duration retry_first = std::chrono::seconds(1);
  std::chrono::steady_clock::duration retry_cap = std::chrono::seconds(30);
  std::chrono::steady_clock::duration cleanup_limit = std::chrono::seconds(10);
  std::chrono::steady_clock::duration send_limit = std::chrono::seconds(30);
};

struct WhatsAppAdapterServices {
  // The application's pairing record (production_whatsapp_services); a record of its own by default.
  std::shared_ptr<WhatsAppPairing> pairing = std::make_shared<WhatsAppPairing>();
  std::shared_ptr<RecentOutgoingIds> recent = std::make_shared<RecentOutgoingIds>();
  std::function<Task<Result<ChannelEnv>>()> load_env;
  WhatsAppSidecarOptions sidecar;
  std::function<Task<Result<std::shared_ptr<WhatsAppSessionStore>>>()> open_store;  // the profile's store when empty
  std::function<Task<Status>()> discard_session;                                     // the profile's store when empty
  // The conversation service: registration of the transport, admission, retirement.
  std::function<Task<Result<AdapterHandlePtr>>(WhatsAppLink link, WhatsAppRegistrationSlot& slot)> register_adapter;
  std::function<Task<Result<void>>(AdapterHandlePtr handle, RemoteMessage message)> admit;
  std::function<Task<void>(AdapterHandlePtr handle)> retire;
  std::function<void()> record_heartbeat;
  std::function<void()> status_changed;  // emits channel-status-changed
  std::function<void(std::string_view line)> diagnostics;  // standard error when empty
  std::function<void(std::string_view line)> log_error;    // the application log when empty
  std::function<void(std::string_view line)> log_warn;
  WhatsAppMediaOptions media;
  WhatsAppTimings timings;
  // The cleanup's deadline and the transport's wire ids.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};

// The adapter task: session runs until stopped, logged out twice or ended.
Task<void> whatsapp_adapter_task(WhatsAppAdapterServices services, CancelToken stop);

// The production collaborators for the running program (conversation service of `app`, settings of
// the current profile, the process's pairing record, heartbeats and events through `app`).
WhatsAppAdapterServices production_whatsapp_services(platform::framework::AppHandle app,
                                                     std::function<void()> record_heartbeat);

}  // namespace tavrin::channels::inbound
