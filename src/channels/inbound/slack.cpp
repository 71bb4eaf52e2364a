#include "channels/inbound/slack.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include <utility>

#include <curl/curl.h>

#include "channels/common.hpp"
#include "channels/conversations/admission.hpp"
#include "channels/inbound/bot_start.hpp"
#include "channels/inbound/http_transport.hpp"
#include "channels/status/channel_status.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "database/app/db.hpp"
#include "database/app/settings.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;

bool absent_or_null(const json& value, std::string_view key) {
  const json* found = json_member(value, key);
  return !found || found->is_null();
}

// The event's ts in milliseconds: its whole seconds, saturating; 0 when it is missing or unreadable.
std::int64_t slack_time_ms(const json& event) {
  auto ts = json_string_at(event, "ts");
  if (!ts) return 0;
  const std::string_view whole = std::string_view(*ts).substr(0, ts->find('.'));
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (ec != std::errc() || end != whole.data() + whole.size()) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (seconds > kMax / 1000) return kMax;
  if (seconds < kMin / 1000) return kMin;
  return seconds * 1000;
}

// The payload's event id when there is one; else the channel and the event's ts.
std::optional<std::string> slack_message_id(const json& payload, const json& event, const std::string& channel) {
  if (auto id = json_string_at(payload, "event_id")) return id;
  if (auto ts = json_string_at(event, "ts")) return channel + ":" + *ts;
  return std::nullopt;
}

Task<void> persist_files_read(const SlackAdapterServices& services, std::string account_id, SlackFilesRead access) {
  if (!services.transport.database) co_return;
  auto db = services.transport.database();
  if (!db) co_return;  // nothing stored, nothing said
  Status stored = co_await database::app::set_setting(*db, std::string(kSlackFilesReadPrefix) + account_id,
                                                      access == SlackFilesRead::granted ? "true" : "false");
  if (!stored && services.log_line) services.log_line("channels::slack: could not persist file access status");
}

// auth.test with the bot token: the transport, or why the identity is not confirmed.
Task<Result<std::shared_ptr<SlackTransport>>> verify_slack_identity(const SlackAdapterServices& services, HttpClient client,
                                                                    std::string bot_token) {
  HttpClientRequest request("POST", services.endpoints.slack_api_base + "/api/auth.test");
  request.set_header("Authorization", "Bearer " + bot_token, HeaderValue::sensitive);
  // The client's own text alone: its context is the request's address, which the log leaves out.
  auto opened = co_await client.open(std::move(request));
  if (!opened) co_return fail(opened.error().message());
  const SlackFilesRead access = files_read_from_scopes(opened->headers().get("x-oauth-scopes"));
  auto body = co_await opened->read_all();
  if (!body) co_return fail(body.error().message());
  const json reply = tavrin::parse_json_or_discarded(*body);
  if (reply.is_discarded()) co_return fail("Slack replied to auth.test with a body that is not JSON");
  if (!json_true_at(reply, "ok")) co_return fail("Slack did not confirm the bot identity");
  auto team_id = json_string_at(reply, "team_id");
  if (!team_id) co_return fail("Slack returned no workspace ID");
  auto user_id = json_string_at(reply, "user_id");
  if (!user_id) co_return fail("Slack returned no bot user ID");
  SlackIdentity identity{bot_token, *team_id, *user_id,
                         json_string_at(reply, "team").value_or(*team_id) + " / " +
                             json_string_at(reply, "user").value_or(*user_id)};
  if (access != SlackFilesRead::unknown) {
    services.transport.file_access->record(access);
    co_await persist_files_read(services, *team_id + ":" + *user_id, access);
  }
  auto attachments = services.attachment_client();
  if (!attachments) co_return fail(attachments.error().what());
  attachments->endpoints = services.endpoints;
  co_return std::make_shared<SlackTransport>(std::move(identity), std::move(client), std::move(*attachments), access,
                                             services.transport);
}

// apps.connections.open with the app token: the WebSocket address, or the line to log.
Task<Result<std::string>> open_socket_mode_url(HttpClient client, std::string api_base, std::string app_token) {
  HttpClientRequest request("POST", api_base + "/api/apps.connections.open");
  request.set_header("Authorization", "Bearer " + app_token, HeaderValue::sensitive);
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return fail("could not reach Slack: " + sent.error().message());
  Result<json> parsed = parse_json(sent->body);
  if (!parsed) co_return fail("unreadable reply from Slack: " + parsed.error().what());
  const json reply = std::move(*parsed);
  if (!json_true_at(reply, "ok"))
    co_return fail("Slack refused the app token: " + json_string_at(reply, "error").value_or("unknown error"));
  auto url = json_string_at(reply, "url");
  if (!url) co_return fail("Slack returned no connection URL");
  co_return std::move(*url);
}

// Receives, admits and acknowledges until the connection ends: none, or the reconnection line.
Task<std::optional<std::string>> serve_envelopes(const SlackAdapterServices& services, WebSocketConnection& connection,
                                                 const AdapterHandlePtr& handle, std::string team_id, StopSignal stop) {
  for (;;) {
    std::optional<Result<WebSocketMessage>> frame = co_await run_unless_stopped(stop, connection.receive());
    if (!frame) co_return std::nullopt;
    if (!*frame) {
      const Error& error = frame->error();
      if (error.code() == kWebSocketClosed) co_return std::nullopt;
      if (error.code() == "timeout") co_return std::string("No traffic from Slack; reconnecting");
      co_return std::string("Slack connection closed");
    }
    if ((*frame)->binary) continue;
    if (services.heartbeat) services.heartbeat();
    SocketModeEnvelope envelope = parse_socket_mode_envelope((*frame)->data);
    if (std::holds_alternative<SocketModeIgnore>(envelope)) continue;
    if (std::holds_alternative<SocketModeDisconnect>(envelope)) co_return std::nullopt;
    std::string envelope_id;
    if (auto* only = std::get_if<SocketModeAcknowledgeOnly>(&envelope)) {
      envelope_id = only->envelope_id;
    } else {
      const SlackInbound& inbound = std::get<SocketModeMessage>(envelope).inbound;
      envelope_id = inbound.envelope_id;
      // Another workspace's message is acknowledged and left alone.
      if (inbound.team_id == team_id) {
        auto admitted = co_await services.admit(handle, slack_remote_message(inbound));
        if (!admitted) co_return admitted.error().what();
      }
    }
    Status sent = co_await connection.send_text(envelope_acknowledgement(envelope_id));
    if (!sent) co_return "could not acknowledge an envelope: " + sent.error().what();
  }
}

}  // namespace

SlackFilesRead files_read_from_scopes(std::optional<std::string_view> header) {
  if (!header) return SlackFilesRead::unknown;
  for (char c : *header) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte >= 0x7F) return SlackFilesRead::unknown;
  }
  std::string_view rest = *header;
  for (;;) {
    const std::size_t comma = rest.find(',');
    if (trim_unicode_space(rest.substr(0, comma)) == "files:read") return SlackFilesRead::granted;
    if (comma == std::string_view::npos) return SlackFilesRead::lacking;
    rest.remove_prefix(comma + 1);
  }
}

SocketModeEnvelope parse_socket_mode_envelope(std::string_view frame) {
  const json value = tavrin::parse_json_or_discarded(frame);
  if (value.is_discarded()) return SocketModeIgnore{};
  auto type = json_string_at(value, "type");
  if (!type) return SocketModeIgnore{};
  if (*type == "disconnect") return SocketModeDisconnect{};
  if (*type != "events_api") return SocketModeIgnore{};
  auto envelope_id = json_string_at(value, "envelope_id");
  if (!envelope_id) return SocketModeIgnore{};
  const SocketModeAcknowledgeOnly only{*envelope_id};

  static const json kNull = nullptr;
  const json* payload_member = json_member(value, "payload");
  const json& payload = payload_member ? *payload_member : kNull;
  const json* event_member = json_member(payload, "event");
  const json& event = event_member ? *event_member : kNull;
  if (json_string_at(event, "type") != "message") return only;
  if (!absent_or_null(event, "bot_id")) return only;
  if (!absent_or_null(event, "subtype") && json_string_at(event, "subtype") != "file_share") return only;
  auto user = json_string_at(event, "user");
  auto channel = json_string_at(event, "channel");
  if (!user || !channel) return only;

  SlackInbound inbound;
  inbound.envelope_id = *envelope_id;
  inbound.user = *user;
  inbound.channel = *channel;
  inbound.text = json_string_at(event, "text").value_or("");
  const json* files = json_member(event, "files");
  SlackFiles read = read_slack_files(files ? *files : kNull);
  inbound.attachments = std::move(read.attachments);
  inbound.file_problem = std::move(read.problem);
  if (trim_unicode_space(inbound.text).empty() && inbound.attachments.empty() && !inbound.file_problem) return only;
  auto message_id = slack_message_id(payload, event, inbound.channel);
  if (!message_id) return only;
  inbound.message_id = std::move(*message_id);
  inbound.time_ms = slack_time_ms(event);
  inbound.team_id = json_string_at(payload, "team_id").value_or("");
  inbound.thread_ts = json_string_at(event, "thread_ts");
  return SocketModeMessage{std::move(inbound)};
}

RemoteMessage slack_remote_message(const SlackInbound& inbound) {
  RemoteMessage message;
  message.conversation_key = inbound.channel;
  message.display_name = "Slack " + inbound.channel;
  message.sender_id = inbound.user;
  message.source_message_id = inbound.message_id;
  message.source_timestamp = inbound.time_ms;
  message.text = inbound.text;
  message.source_metadata = json{{"threadTs", inbound.thread_ts ? json(*inbound.thread_ts) : json(nullptr)}};
  message.attachments = inbound.attachments;
  message.discovery_pending = pending_file_discovery(inbound.attachments);
  message.refusal = inbound.file_problem;
  return message;
}

std::string envelope_acknowledgement(std::string_view envelope_id) {
  return json{{"envelope_id", envelope_id}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

Task<Result<std::unique_ptr<WebSocketConnection>>> connect_socket_mode(std::string url, SocketModeIdleWatch idle,
                                                                       std::optional<HttpEnvironment> http) {
  WebSocketClientOptions options;
  // Only Slack's own frames count: pongs to pings of ours would keep a connection that carries nothing open.
  options.idle_timeout = idle.limit;
  options.keep_alive_pings = false;
  if (idle.clock) options.clock = std::move(idle.clock);
  options.quiet_wait = std::move(idle.wait);
  if (http) {
    options.extra_ca_file = http->extra_ca_file;
    options.ca_files = http->ca_files;
  }
  co_return co_await websocket_connect(std::move(url), std::move(options));
}

SlackAdapterServices program_slack_services(platform::framework::AppHandle app, std::shared_ptr<ChannelSettings> settings,
                                            std::shared_ptr<SlackFileAccess> file_access, ChannelEndpoints endpoints) {
  SlackAdapterServices services;
  services.endpoints = std::move(endpoints);
  services.transport.settings = std::move(settings);
  services.transport.database = [app] { return database::app::app_database_of(app); };
  services.transport.file_access = std::move(file_access);
  services.transport.log_line = [](std::string line) { print_stderr_line(line); };
  use_program_adapter_services(services, app, "slack");
  return services;
}

Task<void> run_slack_socket_mode(SlackAdapterServices services, std::string bot_token, std::string app_token, StopSignal stop) {
  // The file access is known only while this task runs, also when it is dropped unfinished.
  struct Forget {
    std::shared_ptr<SlackFileAccess> access;
    ~Forget() { access->forget(); }
  } forget{services.transport.file_access};
  forget.access->forget();
  auto log = [&services](const std::string& text) {
    if (services.log_line) services.log_line("channels::slack: " + text);
  };
  // Named, not temporaries of the co_await expression, whose destruction GCC 12 gets wrong in a coroutine.
  BotStart start = bot_start_of("slack", services.timings.request_timeout, services, log);
  BotVerify<SlackTransport> verify = [&services, bot_token](const HttpClient& client) {
    return verify_slack_identity(services, client, bot_token);
  };
  auto started = co_await start_bot<SlackTransport>(std::move(start), stop, std::move(verify), services.register_adapter);
  if (!started) co_return;
  const HttpClient client = std::move(started->client);
  const std::string team_id = started->transport->team_id();
  AdapterHandlePtr handle = std::move(started->handle);

  while (!stop.cancelled()) {
    std::optional<std::string> line;
    std::optional<Result<std::string>> url = co_await run_unless_stopped(stop, open_socket_mode_url(client, services.endpoints.slack_api_base, app_token));
    if (!url) break;
    if (!*url) {
      line = url->error().what();
    } else if (Status valid = validate_remote_url(**url, "wss"); !valid) {
      line = valid.error().what();
    } else {
      SocketModeIdleWatch idle;
      idle.limit = services.timings.idle_limit;
      idle.clock = services.clock;
      idle.wait = services.timings.idle_wait;
      auto connected = co_await run_unless_stopped(stop, services.connect(**url, std::move(idle), services.endpoints.http));
      if (connected && !*connected) line = "Could not open Slack Socket Mode";
      if (connected && *connected) {
        std::unique_ptr<WebSocketConnection> connection = std::move(**connected);
        if (services.heartbeat) services.heartbeat();
        line = co_await serve_envelopes(services, *connection, handle, team_id, stop);
        connection->drop();
      }
    }
    if (line) log(*line);
    // The same pause whatever ended the round: the identity and the registration are kept.
    if (co_await services.pause(services.timings.reconnect_pause, stop)) break;
  }
  co_await services.close(std::move(handle));
}

}  // namespace tavrin::channels
