// The Discord bot adapter: it proves the bot token with users/@me, registers its transport with the
// conversation workers, then holds a Gateway session (identify or resume, heartbeats from a companion
// task), admits every accepted MESSAGE_CREATE and takes the echo of the bot's own message, which carries
// the delivery's nonce, as that delivery's receipt. Sessions are five seconds apart, whatever ended the
// last one; heartbeats go out whether or not the Gateway acknowledges them.
// The transport is the outbound side the workers call: sender and conversation checks against the stored
// allow-list, channel messages with a nonce, and attachment fetches checked against their source message.
//
//   spawn(executor, run_discord_gateway(program_discord_services(app, settings, timings, endpoints), token, stop));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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
#include "core/timing_overrides.hpp"
#include "core/websocket.hpp"

namespace tavrin::channels {

// Server messages, direct messages and message content.
inline constexpr std::uint64_t kDiscordIntents = 37376;
inline constexpr std::string_view kDiscordSenderChanged = "The messaging account, destination, or allowed sender changed.";
inline constexpr std::string_view kDiscordSettingsUnavailable = "Messaging settings are temporarily unavailable.";

// The address a session connects to: trailing "/" removed, then "/?v=10&encoding=json".
std::string discord_gateway_connect_address(std::string_view base);
// ---- Gateway frames ----

struct DiscordHello {
  std::uint64_t interval_ms = 0;
};
struct DiscordReady {
  std::string session_id;
  std::optional<std::string> resume_address;
};
struct DiscordMessage {
  std::string message_id;
  std::string author_id;
  std::string channel_id;
  std::string text;
  std::vector<chat::RemoteAttachment> attachments;
  std::optional<std::string> attachment_problem;
  std::int64_t time_ms = 0;
};
struct DiscordBotEcho {
  std::string message_id;
  std::string author_id;
  std::string channel_id;
  std::string nonce;
};
struct DiscordReconnect {};
struct DiscordInvalidSession {
  bool resumable = false;
};
struct DiscordHeartbeatAck {};
struct DiscordIgnore {};
using DiscordEvent = std::variant<DiscordHello, DiscordReady, DiscordMessage, DiscordBotEcho, DiscordReconnect,
                                  DiscordInvalidSession, DiscordHeartbeatAck, DiscordIgnore>;

struct GatewayFrame {
  DiscordEvent event = DiscordIgnore{};
  std::optional<std::uint64_t> sequence;
};

GatewayFrame decode_gateway_frame(std::string_view text);
DiscordEvent parse_message_create(const nlohmann::json& payload);
DiscordEvent parse_ready(const nlohmann::json& payload);
// Appends the attachments of one `attachments` value; a problem found replaces an earlier one.
void collect_discord_attachments(const nlohmann::json& attachments, std::optional<std::size_t> snapshot_index, bool voice,
                                 std::vector<chat::RemoteAttachment>& into, std::optional<std::string>& problem);
nlohmann::json build_identify_frame(std::string_view token);
nlohmann::json build_resume_frame(std::string_view token, std::string_view session_id, std::uint64_t sequence);
// `d` null while no sequence is known (0).
nlohmann::json build_heartbeat_frame(std::uint64_t sequence);
RemoteMessage discord_remote_message(const DiscordMessage& message);

// ---- the transport ----

// The distinct senders of the chat's latest remote turns under the bot's account (none for an unknown chat).
using RecentSenders = std::function<Task<Result<std::vector<std::string>>>(std::string account_id, std::string channel_id)>;

class DiscordTransport final : public ChannelTransport {
 public:
  DiscordTransport(std::string token, std::string bot_id, std::string bot_name, HttpClient rest_client,
                   AttachmentClient attachment_client, std::shared_ptr<ChannelSettings> settings,
                   RecentSenders recent_senders);

  ChannelIdentity identity() override;
  MessageLimit message_limit() override;
  std::optional<std::string> next_wire_id() override;
  Task<InboundCheck> check_inbound(RemoteMessage message) override;
  Task<std::optional<std::string>> check_chat_authorization(std::string chat) override;
  Task<ChannelSendResult> send(OutboundChannelMessage message) override;
  Task<AttachmentFetch> fetch_attachment(RemoteMessage message, chat::RemoteAttachment attachment,
                                         std::filesystem::path destination, CancelToken cancel) override;

  const std::string& bot_id() const { return bot_id_; }

 private:
  std::string authorization() const { return "Bot " + token_; }

  // Constant after construction; the clients are safe for concurrent use.
  const std::string token_;
  const std::string bot_id_;
  const std::string bot_name_;
  const HttpClient rest_client_;
  const AttachmentClient attachment_client_;
  const std::shared_ptr<ChannelSettings> settings_;
  const RecentSenders recent_senders_;
};

// ---- the adapter ----

// The Gateway's echo of the bot's own message, as the delivery it acknowledges is found.
struct DiscordSendReceipt {
  std::string account_id;
  std::string channel_id;
  std::string nonce;
  std::string message_id;
  std::int64_t now_ms = 0;
};

// The adapter's waits. The heartbeat floor keeps a Gateway from asking for a flood of heartbeats.
struct DiscordTimings {
  std::chrono::milliseconds reconnect_pause{std::chrono::seconds(5)};
  std::chrono::milliseconds heartbeat_floor{1000};
};
DiscordTimings discord_timings(const TimingOverrides& overrides);
bool is_discord_timing(std::string_view member);

// What the adapter reaches outside itself, so that tests can stand in for the workers and the database.
struct DiscordAdapterServices {
  std::shared_ptr<ChannelSettings> settings;
  std::function<Task<Result<AdapterHandlePtr>>(std::shared_ptr<ChannelTransport> transport)> register_adapter;
  std::function<Task<Result<AdmissionOutcome>>(AdapterHandlePtr handle, RemoteMessage message)> admit;
  std::function<Task<void>(AdapterHandlePtr handle)> close;
  RecentSenders recent_senders;
  // Acknowledges the open delivery carrying the nonce and announces its conversation as changed.
  std::function<Task<Status>(DiscordSendReceipt receipt)> record_receipt;
  // Where the service is and which stand-ins its connections trust; the program's own from its environment.
  ChannelEndpoints endpoints{};
  std::function<Result<AttachmentClient>()> attachment_client = build_attachment_client;
  std::function<void()> heartbeat;
  std::function<void(std::string)> log_line;
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  BackoffTimings backoff{};
  DiscordTimings timings{};
  // The pause between sessions and the wait for each heartbeat (its token fires when the session ends).
  PauseUnlessStopped pause = pause_unless_stopped;
  PauseUnlessStopped heartbeat_wait = pause_unless_stopped;
  std::chrono::seconds rest_timeout{15};
};

// The running program's: the conversation workers and app database of `app`, its heartbeat table, the endpoints
// its start-up read.
DiscordAdapterServices program_discord_services(platform::framework::AppHandle app,
                                                std::shared_ptr<ChannelSettings> settings, DiscordTimings timings,
                                                ChannelEndpoints endpoints);

[[nodiscard]] Task<void> run_discord_gateway(DiscordAdapterServices services, std::string token, StopSignal stop);

}  // namespace tavrin::channels
