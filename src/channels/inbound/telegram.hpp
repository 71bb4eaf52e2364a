// The Telegram bot adapter: it checks the token's form and the bot's identity, registers its transport
// with the conversation workers, then long-polls getUpdates, turns each message (with its files and
// album) into a RemoteMessage, admits it, and moves its stored update offset only past admitted messages.
// The transport is the outbound side the workers call: the chat checks against the stored settings,
// sendMessage, sendChatAction and the file fetch through getFile.
//
//   spawn(executor, run_telegram_adapter(program_telegram_services(app, settings, endpoints), token, stop));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/conversations/registration.hpp"
#include "channels/conversations/transport.hpp"
#include "channels/inbound/media_http.hpp"
#include "channels/inbound/mod.hpp"
#include "channels/settings.hpp"
#include "channels/store/admission.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"

namespace tavrin::channels {

inline constexpr std::string_view kTelegramDestinationChanged = "The Telegram account or allowed destination changed.";
inline constexpr std::string_view kTelegramSettingsUnavailable = "Telegram settings are temporarily unavailable.";
inline constexpr std::string_view kTelegramOffsetPrefix = "channels.telegram.offset.";

// One converted message update.
struct TelegramInbound {
  std::string chat_id;
  std::string text;
  std::string message_id;
  std::string sender_id;
  std::string chat_label;
  std::vector<chat::RemoteAttachment> attachments;
  std::optional<MediaGroup> media_group;
  std::optional<std::string> refusal;
  std::int64_t update_id = 0;
  std::int64_t time_ms = 0;
};

struct TelegramUpdateBatch {
  std::vector<TelegramInbound> messages;
  std::optional<std::int64_t> max_update_id;
};

// "unreadable getUpdates reply: " + the parser's message; the description, or "getUpdates failed".
[[nodiscard]] Result<TelegramUpdateBatch> parse_get_updates_reply(std::string_view body);
std::optional<TelegramInbound> convert_telegram_update(const nlohmann::json& update);
RemoteMessage telegram_remote_message(const TelegramInbound& inbound);
// Digits, ":", then anything not empty.
bool telegram_token_form_valid(std::string_view token);

class TelegramTransport final : public ChannelTransport {
 public:
  TelegramTransport(std::string token, std::string bot_id, std::string bot_name, HttpClient api_client,
                    AttachmentClient attachment_client, std::shared_ptr<ChannelSettings> settings);

  ChannelIdentity identity() override;
  MessageLimit message_limit() override;
  std::optional<std::string> next_wire_id() override;
  Task<InboundCheck> check_inbound(RemoteMessage message) override;
  Task<std::optional<std::string>> check_chat_authorization(std::string chat) override;
  Task<ChannelSendResult> send(OutboundChannelMessage message) override;
  Task<AttachmentFetch> fetch_attachment(RemoteMessage message, chat::RemoteAttachment attachment,
                                         std::filesystem::path destination, CancelToken cancel) override;
  Task<void> show_typing(std::string chat) override;

  const std::string& bot_id() const { return bot_id_; }

 private:
  // None while `chat` may talk to this bot; else the changed or unavailable answer.
  Task<std::optional<InboundCheck>> destination_refusal(std::string chat);
  std::string method_url(std::string_view method) const;

  // Constant after construction; the clients are safe for concurrent use.
  const std::string token_;
  const std::string bot_id_;
  const std::string bot_name_;
  const HttpClient api_client_;
  const AttachmentClient attachment_client_;
  const std::shared_ptr<ChannelSettings> settings_;
};

// What the adapter reaches outside itself, so that tests can stand in for the workers and the database.
struct TelegramAdapterServices {
  std::shared_ptr<ChannelSettings> settings;
  std::function<Task<Result<AdapterHandlePtr>>(std::shared_ptr<ChannelTransport> transport)> register_adapter;
  std::function<Task<Result<AdmissionOutcome>>(AdapterHandlePtr handle, RemoteMessage message)> admit;
  std::function<Task<void>(AdapterHandlePtr handle)> close;
  // The app settings: an error when the app database is unavailable.
  std::function<Task<Result<std::optional<std::string>>>(std::string key)> get_setting;
  std::function<Task<Status>(std::string key, std::string value)> set_setting;
  // Whether the app database opened (the adapter does not start without it).
  std::function<bool()> database_available;
  // Where the service is and which stand-ins its connections trust; the program's own from its environment.
  ChannelEndpoints endpoints{};
  std::function<Result<AttachmentClient>()> attachment_client = build_attachment_client;
  std::function<void()> heartbeat;
  // Stamps the program's heartbeats.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  std::function<void(std::string)> log_line;
  BackoffTimings backoff{};
  PauseUnlessStopped pause = pause_unless_stopped;
  std::chrono::seconds poll_pause{5};
  int long_poll_seconds = 25;
  std::chrono::seconds client_timeout{40};
};

// The running program's: the conversation workers of `app`, its app database and heartbeat table, the endpoints its
// start-up read.
TelegramAdapterServices program_telegram_services(platform::framework::AppHandle app,
                                                  std::shared_ptr<ChannelSettings> settings, ChannelEndpoints endpoints);

[[nodiscard]] Task<void> run_telegram_adapter(TelegramAdapterServices services, std::string token, StopSignal stop);

}  // namespace tavrin::channels
