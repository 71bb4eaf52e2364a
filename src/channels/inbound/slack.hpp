// The Slack app's adapter over Socket Mode: it checks the bot's identity with auth.test (learning the
// files:read scope), registers its transport with the conversation workers, then asks
// apps.connections.open for a WebSocket address, holds that connection, admits every accepted message
// event and acknowledges its envelope only once the admission succeeded; whenever the connection ends it
// reconnects after a pause that doubles with each failed attempt (up to the back-off's longest), until its
// stop signal fires.
//
//   spawn(executor, run_slack_socket_mode(program_slack_services(app, settings, access, endpoints), bot, app_token,
//                                         stop));
#pragma once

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
#include "channels/inbound/slack_transport.hpp"
#include "channels/store/admission.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/websocket.hpp"

namespace tavrin::channels {

// One accepted message event.
struct SlackInbound {
  std::string envelope_id;
  std::string user;
  std::string channel;
  std::string text;
  std::string message_id;
  std::string team_id;
  std::vector<chat::RemoteAttachment> attachments;
  std::optional<std::string> thread_ts;
  std::optional<std::string> file_problem;
  std::int64_t time_ms = 0;
};

// What one text frame asks of the adapter.
struct SocketModeIgnore {};
struct SocketModeDisconnect {};
struct SocketModeAcknowledgeOnly {
  std::string envelope_id;
};
struct SocketModeMessage {
  SlackInbound inbound;
};
using SocketModeEnvelope = std::variant<SocketModeIgnore, SocketModeDisconnect, SocketModeAcknowledgeOnly, SocketModeMessage>;

[[nodiscard]] SocketModeEnvelope parse_socket_mode_envelope(std::string_view frame);
RemoteMessage slack_remote_message(const SlackInbound& inbound);
// {"envelope_id": id}, compact.
std::string envelope_acknowledgement(std::string_view envelope_id);

// Whether the granted scopes of an x-oauth-scopes value include files:read; unknown without a readable value.
SlackFilesRead files_read_from_scopes(std::optional<std::string_view> header);

struct SlackTimings {
  std::chrono::milliseconds reconnect_pause{std::chrono::seconds(10)};
  // A connection that carries no frame at all this long is dropped.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(90)};
  // What that limit waits on between its readings of the adapter's clock.
  std::function<Task<void>(std::chrono::steady_clock::duration)> idle_wait = sleep_for;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
};

// When a quiet connection is dropped: after `limit`, counted on `clock`, waited on with `wait`.
struct SocketModeIdleWatch {
  std::chrono::milliseconds limit{};
  std::shared_ptr<const tavrin::Clock> clock;
  std::function<Task<void>(std::chrono::steady_clock::duration)> wait;
};

using SocketModeConnector = std::function<Task<Result<std::unique_ptr<WebSocketConnection>>>(
    std::string url, SocketModeIdleWatch idle, std::optional<HttpEnvironment> http)>;
// The address exactly as given, TLS for wss (trusting `http`'s stand-ins as far as they reach), no extra headers.
// No pings of its own: a receive fails with "timeout" once the idle limit passes without a frame from Slack.
Task<Result<std::unique_ptr<WebSocketConnection>>> connect_socket_mode(std::string url, SocketModeIdleWatch idle,
                                                                       std::optional<HttpEnvironment> http);

// What the adapter reaches outside Slack, so that tests can stand in for the workers and the database.
struct SlackAdapterServices {
  // The transport's: the settings, the app database, the file-access state, the log.
  SlackTransportServices transport;
  std::function<Task<Result<AdapterHandlePtr>>(std::shared_ptr<ChannelTransport> transport)> register_adapter;
  std::function<Task<Result<AdmissionOutcome>>(AdapterHandlePtr handle, RemoteMessage message)> admit;
  std::function<Task<void>(AdapterHandlePtr handle)> close;
  // Where the service is and which stand-ins its connections trust; the program's own from its environment.
  ChannelEndpoints endpoints{};
  std::function<Result<AttachmentClient>()> attachment_client = build_attachment_client;
  SocketModeConnector connect = connect_socket_mode;
  std::function<void()> heartbeat;
  // Stamps the program's heartbeats and counts the idle limit.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  std::function<void(std::string)> log_line;
  BackoffTimings backoff{};
  PauseUnlessStopped pause = pause_unless_stopped;
  SlackTimings timings{};
};

// The running program's: the conversation workers of `app`, its app database and heartbeat table, the endpoints its
// start-up read.
SlackAdapterServices program_slack_services(platform::framework::AppHandle app, std::shared_ptr<ChannelSettings> settings,
                                            std::shared_ptr<SlackFileAccess> file_access, ChannelEndpoints endpoints);

[[nodiscard]] Task<void> run_slack_socket_mode(SlackAdapterServices services, std::string bot_token, std::string app_token,
                                               StopSignal stop);

}  // namespace tavrin::channels
