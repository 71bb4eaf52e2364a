#include "channels/inbound/discord.hpp"

#include <cstdlib>
#include <limits>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "channels/common.hpp"
#include "channels/conversations/admission.hpp"
#include "channels/conversations/events.hpp"
#include "channels/conversations/service.hpp"
#include "channels/inbound/bot_start.hpp"
#include "channels/inbound/http_transport.hpp"
#include "channels/status/channel_status.hpp"
#include "channels/store/deliveries.hpp"
#include "core/curl_url.hpp"
#include "core/json.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/task_handle.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "database/app/channel_conversations.hpp"
#include "database/app/db.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;
using Kind = AttachmentFetchFailure::Kind;

constexpr std::string_view kInvalidMetadata = "Discord supplied invalid attachment metadata. Send the file again.";
constexpr std::string_view kNoIdentity = "Discord supplied an attachment without an identity. Send it again.";
constexpr std::string_view kInvalidSize = "Discord supplied an invalid attachment size. Send it again.";
constexpr std::string_view kAccountChanged = "The Discord account changed";
constexpr std::string_view kNoAuthorizedSender = "This Discord conversation has no currently authorized sender";
constexpr std::uint64_t kVoiceFlag = 8192;

const json& member_or_null(const json& value, std::string_view key) {
  static const json null_value;  // read-only
  const json* found = json_member(value, key);
  return found ? *found : null_value;
}

// An integer that is not negative, however the JSON reader stored it.
bool is_unsigned(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::optional<std::uint64_t> unsigned_at(const json& value, std::string_view key) {
  const json* found = json_member(value, key);
  if (!found || !is_unsigned(*found)) return std::nullopt;
  return found->get<std::uint64_t>();
}


std::optional<std::string> url_host(std::string_view address) {
  CurlUrl url(curl_url());
  const std::string text(address);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return curl_url_part(url.get(), CURLUPART_HOST);
}

bool alphanumeric(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

AttachmentFetchFailure refused(std::string_view text) { return {Kind::Permanent, std::string(text)}; }

}  // namespace

std::string discord_gateway_connect_address(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/?v=10&encoding=json";
}

// ---- Gateway frames ----

GatewayFrame decode_gateway_frame(std::string_view text) {
  std::vector<RepeatedKey> repeated;
  Result<json> parsed = parse_json_noting_repeats(text, repeated);
  if (!parsed || !parsed->is_object()) return {};
  // A frame member given twice leaves the frame unread; inside the payload the last value counts.
  for (const RepeatedKey& key : repeated) {
    if (key.object.empty() && (key.key == "op" || key.key == "d" || key.key == "s" || key.key == "t")) return {};
  }
  const json frame = std::move(*parsed);
  const json* op = json_member(frame, "op");
  if (!op || !is_unsigned(*op)) return {};
  // The Gateway writes null for the members a frame does not use.
  const json* s = json_member(frame, "s");
  const json* t = json_member(frame, "t");
  if ((s && !s->is_null() && !is_unsigned(*s)) || (t && !t->is_null() && !t->is_string())) return {};
  GatewayFrame out;
  if (s && !s->is_null()) out.sequence = s->get<std::uint64_t>();
  const json* d = json_member(frame, "d");
  switch (op->get<std::uint64_t>()) {
    case 0: {
      const std::string name = t && t->is_string() ? t->get<std::string>() : "";
      if (name == "MESSAGE_CREATE") {
        out.event = parse_message_create(d ? *d : json());
      } else if (name == "READY" && d) {
        out.event = parse_ready(*d);
      }
      break;
    }
    case 7:
      out.event = DiscordReconnect{};
      break;
    case 9:
      out.event = DiscordInvalidSession{d && d->is_boolean() && d->get<bool>()};
      break;
    case 10:
      if (d) {
        if (auto interval = unsigned_at(*d, "heartbeat_interval")) out.event = DiscordHello{*interval};
      }
      break;
    case 11:
      out.event = DiscordHeartbeatAck{};
      break;
    default:
      break;
  }
  return out;
}

DiscordEvent parse_ready(const json& payload) {
  auto session = json_string_at(payload, "session_id");
  if (!session) return DiscordIgnore{};
  DiscordReady ready{*session, json_string_at(payload, "resume_gateway_url")};
  if (ready.resume_address && !validate_remote_url(*ready.resume_address, "wss")) ready.resume_address.reset();
  return ready;
}

void collect_discord_attachments(const json& attachments, std::optional<std::size_t> snapshot_index, bool voice,
                                 std::vector<chat::RemoteAttachment>& into, std::optional<std::string>& problem) {
  if (attachments.is_null()) return;
  if (!attachments.is_array()) {
    problem = std::string(kInvalidMetadata);
    return;
  }
  for (const json& element : attachments) {
    auto id = json_string_at(element, "id");
    if (!id || id->empty()) {
      problem = std::string(kNoIdentity);
      continue;
    }
    std::optional<std::uint64_t> size;
    if (const json* declared = json_member(element, "size"); declared && !declared->is_null()) {
      if (!is_unsigned(*declared)) {
        problem = std::string(kInvalidSize);
        continue;
      }
      size = declared->get<std::uint64_t>();
    }
    chat::RemoteAttachment attachment;
    attachment.mime_type = json_string_at(element, "content_type");
    if (voice) {
      attachment.kind = chat::AttachmentKind::voice;
    } else if (!attachment.mime_type) {
      attachment.kind = chat::AttachmentKind::document;
    } else {
      const std::string& type = *attachment.mime_type;
      attachment.kind = type.starts_with("image/")   ? chat::AttachmentKind::image
                        : type.starts_with("audio/") ? chat::AttachmentKind::audio
                        : type.starts_with("video/") ? chat::AttachmentKind::unsupported
                                                     : chat::AttachmentKind::document;
    }
    attachment.provider_file_id = snapshot_index ? "snapshot:" + std::to_string(*snapshot_index) + ":" + *id : *id;
    attachment.filename = json_string_at(element, "filename").value_or("attachment");
    attachment.declared_size = size;
    attachment.source = json{{"attachmentId", *id}, {"snapshotIndex", snapshot_index ? json(*snapshot_index) : json()}};
    into.push_back(std::move(attachment));
  }
}

DiscordEvent parse_message_create(const json& payload) {
  const json& author = member_or_null(payload, "author");
  auto id = json_string_at(payload, "id");
  auto author_id = json_string_at(author, "id");
  auto channel_id = json_string_at(payload, "channel_id");
  if (json_true_at(author, "bot")) {
    auto nonce = json_string_at(payload, "nonce");
    if (id && author_id && channel_id && nonce) return DiscordBotEcho{*id, *author_id, *channel_id, *nonce};
    return DiscordIgnore{};
  }
  if (auto type = unsigned_at(payload, "type"); type && *type != 0 && *type != 19) return DiscordIgnore{};
  if (const json* webhook = json_member(payload, "webhook_id"); webhook && !webhook->is_null()) return DiscordIgnore{};
  if (!id || !author_id || !channel_id) return DiscordIgnore{};
  DiscordMessage message;
  message.message_id = *id;
  message.author_id = *author_id;
  message.channel_id = *channel_id;
  message.text = json_string_at(payload, "content").value_or("");
  const bool voice = unsigned_at(payload, "flags").value_or(0) & kVoiceFlag;
  collect_discord_attachments(member_or_null(payload, "attachments"), std::nullopt, voice, message.attachments,
                              message.attachment_problem);
  if (const json* snapshots = json_member(payload, "message_snapshots"); snapshots && snapshots->is_array()) {
    for (std::size_t i = 0; i < snapshots->size(); ++i) {
      const json& forwarded = member_or_null((*snapshots)[i], "message");
      collect_discord_attachments(member_or_null(forwarded, "attachments"), i, voice, message.attachments,
                                  message.attachment_problem);
    }
  }
  if (trim_unicode_space(message.text).empty() && message.attachments.empty() && !message.attachment_problem)
    return DiscordIgnore{};
  if (auto timestamp = json_string_at(payload, "timestamp")) {
    if (auto ms = parse_rfc3339_ms(*timestamp)) message.time_ms = *ms;
  }
  return message;
}

json build_identify_frame(std::string_view token) {
  return {{"op", 2},
          {"d",
           {{"token", token},
            {"intents", kDiscordIntents},
            {"properties", {{"os", "windows"}, {"browser", "tavrin"}, {"device", "tavrin"}}}}}};
}

json build_resume_frame(std::string_view token, std::string_view session_id, std::uint64_t sequence) {
  return {{"op", 6}, {"d", {{"token", token}, {"session_id", session_id}, {"seq", sequence}}}};
}

json build_heartbeat_frame(std::uint64_t sequence) { return {{"op", 1}, {"d", sequence == 0 ? json() : json(sequence)}}; }

RemoteMessage discord_remote_message(const DiscordMessage& inbound) {
  RemoteMessage message;
  message.conversation_key = inbound.channel_id;
  message.display_name = "Discord " + inbound.channel_id;
  message.sender_id = inbound.author_id;
  message.source_message_id = inbound.message_id;
  message.source_timestamp = inbound.time_ms;
  message.text = inbound.text;
  message.attachments = inbound.attachments;
  message.refusal = inbound.attachment_problem;
  return message;
}

// ---- the transport ----

namespace {

bool allow_list_names(const ChannelEnv& env, std::string_view sender) {
  return env_allow_list_names(env, "DISCORD_ALLOWED_USERS", sender);
}

bool token_matches(const ChannelEnv& env, std::string_view token) { return env_value_is(env, "DISCORD_BOT_TOKEN", token); }

}  // namespace

DiscordTransport::DiscordTransport(std::string token, std::string bot_id, std::string bot_name, HttpClient rest_client,
                                   AttachmentClient attachment_client, std::shared_ptr<ChannelSettings> settings,
                                   RecentSenders recent_senders)
    : token_(std::move(token)), bot_id_(std::move(bot_id)), bot_name_(std::move(bot_name)),
      rest_client_(std::move(rest_client)), attachment_client_(std::move(attachment_client)),
      settings_(std::move(settings)), recent_senders_(std::move(recent_senders)) {}

ChannelIdentity DiscordTransport::identity() { return {"discord", bot_id_, bot_name_}; }
MessageLimit DiscordTransport::message_limit() { return {2000, MessageLengthUnit::Utf16CodeUnits}; }

// The UUID's first 24 hexadecimal digits, hyphens left out, within Discord's 25-character nonce limit.
std::optional<std::string> DiscordTransport::next_wire_id() {
  std::string hex;
  for (char c : new_uuid_v4()) {
    if (c != '-') hex.push_back(c);
  }
  return hex.substr(0, 24);
}

Task<InboundCheck> DiscordTransport::check_inbound(RemoteMessage message) {
  auto env = co_await load_channels_env(*settings_);
  if (!env) co_return InboundUnavailable{std::string(kDiscordSettingsUnavailable)};
  if (token_matches(*env, token_) && !message.conversation_key.empty() && !message.sender_id.empty() &&
      allow_list_names(*env, message.sender_id))
    co_return InboundAllowed{};
  co_return InboundRefused{std::string(kDiscordSenderChanged)};
}

Task<std::optional<std::string>> DiscordTransport::check_chat_authorization(std::string chat) {
  auto env = co_await load_channels_env(*settings_);
  if (!env) co_return env.error().what();
  if (!token_matches(*env, token_)) co_return std::string(kAccountChanged);
  Result<std::vector<std::string>> senders = std::vector<std::string>{};
  if (recent_senders_) senders = co_await recent_senders_(bot_id_, chat);
  if (!senders) co_return senders.error().what();
  // Read again: the allow-list may have changed while the store answered.
  auto again = co_await load_channels_env(*settings_);
  for (const std::string& sender : *senders) {
    if (!sender.empty() && again && allow_list_names(*again, sender)) co_return std::nullopt;
  }
  co_return std::string(kNoAuthorizedSender);
}

Task<ChannelSendResult> DiscordTransport::send(OutboundChannelMessage message) {
  if (!message.wire_id) co_return SendRejected{false, "Discord delivery has no persisted nonce", std::nullopt};
  HttpClientRequest request("POST", attachment_client_.endpoints.discord_api_base + "/api/v10/channels/" +
                                        message.external_id + "/messages");
  request.set_header("Authorization", authorization(), HeaderValue::sensitive);
  request.set_header("Content-Type", "application/json");
  // Members in byte order of their names.
  request.body = json{{"allowed_mentions", {{"parse", json::array()}}},
                      {"content", message.payload},
                      {"enforce_nonce", true},
                      {"nonce", *message.wire_id}}
                     .dump();
  auto sent = co_await rest_client_.open(std::move(request));
  auto reply = co_await read_json_response(std::move(sent));
  if (!reply) co_return std::move(reply.error());
  if (auto id = json_string_at(reply->body, "id")) co_return provider_accepted_receipt(*id);
  co_return SendUnknown{"Discord returned no message ID"};
}

Task<AttachmentFetch> DiscordTransport::fetch_attachment(RemoteMessage message, chat::RemoteAttachment attachment,
                                                         std::filesystem::path destination, CancelToken cancel) {
  InboundCheck allowed = co_await check_inbound(message);
  if (auto* refusal = std::get_if<InboundRefused>(&allowed)) co_return std::unexpected(refused(refusal->reason));
  if (auto* unavailable = std::get_if<InboundUnavailable>(&allowed))
    co_return std::unexpected(AttachmentFetchFailure{Kind::Unreachable, unavailable->message});
  if (auto size = check_declared_attachment_size(attachment.declared_size); !size) co_return std::unexpected(size.error());
  const std::string& channel = message.conversation_key;
  const std::string& message_id = message.source_message_id;
  if (!alphanumeric(channel) || !alphanumeric(message_id))
    co_return std::unexpected(refused("Invalid Discord attachment identity."));
  const std::string lookup =
      attachment_client_.endpoints.discord_api_base + "/api/v10/channels/" + channel + "/messages/" + message_id;
  auto metadata = co_await read_attachment_metadata(attachment_client_, lookup, cancel, authorization());
  if (!metadata) co_return std::unexpected(metadata.error());
  const json& source = *metadata;
  if (json_string_at(source, "id") != message_id || json_string_at(source, "channel_id") != channel ||
      json_string_at(member_or_null(source, "author"), "id") != message.sender_id)
    co_return std::unexpected(refused("Discord could not verify the attachment's source message."));
  const json* holder = &source;
  const json reference = attachment.source;  // json_member() points into it
  if (const json* index = json_member(reference, "snapshotIndex"); index && is_unsigned(*index)) {
    holder = nullptr;
    const json* snapshots = json_member(source, "message_snapshots");
    const std::uint64_t at = index->get<std::uint64_t>();
    if (snapshots && snapshots->is_array() && at < snapshots->size()) holder = json_member((*snapshots)[at], "message");
  }
  auto wanted = json_string_at(reference, "attachmentId");
  if (!wanted) co_return std::unexpected(refused("Discord attachment identity is missing."));
  const json* found = nullptr;
  if (const json* list = holder ? json_member(*holder, "attachments") : nullptr; list && list->is_array()) {
    for (const json& element : *list) {
      if (json_string_at(element, "id") == *wanted) {
        found = &element;
        break;
      }
    }
  }
  if (!found) co_return std::unexpected(refused("This Discord attachment is no longer available. Send it again."));
  if (auto size = unsigned_at(*found, "size")) {
    if (auto checked = check_declared_attachment_size(*size); !checked) co_return std::unexpected(checked.error());
  }
  auto location = json_string_at(*found, "url");
  if (!location) co_return std::unexpected(refused("Discord returned no attachment location."));
  AttachmentDownload download;
  download.platform = AttachmentPlatform::Discord;
  download.url = *location;
  download.staging_path = std::move(destination);
  download.client = attachment_client_;
  download.stop = std::move(cancel);
  co_return co_await fetch_attachment_with_deadline(std::move(download));
}

// ---- the adapter ----

namespace {

constexpr TimingMember<DiscordTimings> kTimingMembers[] = {
    {"discord_reconnect_pause_ms", &DiscordTimings::reconnect_pause},
    {"discord_heartbeat_floor_ms", &DiscordTimings::heartbeat_floor},
};

struct ResumeState {
  std::optional<std::string> session_id;
  std::optional<std::string> resume_address;
};

// What a session hands back: its resume state, and the text to log when it failed.
struct SessionEnd {
  ResumeState state;
  std::optional<std::string> error;
};

// Shared by a session and its heartbeat task.
struct HeartbeatShared {
  std::shared_ptr<WebSocketConnection> connection;
  std::shared_ptr<std::atomic<std::uint64_t>> sequence;
  // Fired when the session ends.
  CancelToken abort;
};

Task<Result<std::shared_ptr<DiscordTransport>>> verify_discord_identity(const DiscordAdapterServices& services,
                                                                        HttpClient client, std::string token) {
  HttpClientRequest request("GET", services.endpoints.discord_api_base + "/api/v10/users/@me");
  request.set_header("Authorization", "Bot " + token, HeaderValue::sensitive);
  // The client's own text alone: its context is the request's address, which the log leaves out.
  Result<HttpClientResponse> sent = co_await client.send(std::move(request));
  if (!sent) co_return fail(sent.error().message(), sent.error().code());
  const HttpClientResponse response = std::move(*sent);
  if (response.status < 200 || response.status > 299) co_return fail("Discord did not confirm the bot identity");
  Result<json> parsed = parse_json(response.body);
  if (!parsed) co_return fail("error decoding response body: " + parsed.error().what());
  const json reply = std::move(*parsed);
  if (!json_true_at(reply, "bot")) co_return fail("Discord requires a bot account");
  auto id = json_string_at(reply, "id");
  if (!id) co_return fail("Discord returned no bot ID");
  auto attachments = services.attachment_client();
  if (!attachments) co_return fail("Could not initialize attachment downloads");
  attachments->endpoints = services.endpoints;
  co_return std::make_shared<DiscordTransport>(std::move(token), *id, json_string_at(reply, "username").value_or(*id),
                                               std::move(client), std::move(*attachments), services.settings,
                                               services.recent_senders);
}

// The Gateway trusts the stand-ins' test authority only for a stand-in on this machine.
WebSocketClientOptions gateway_client_options(std::string_view address, const std::optional<HttpEnvironment>& http) {
  WebSocketClientOptions options;
  const HttpEnvironment environment = http ? *http : read_http_environment(nullptr);
  auto host = url_host(address);
  if (!environment.extra_ca_file.empty() && host && http_client_impl::is_loopback_host(*host)) {
    if (auto pem = http_client_impl::environment_ca_for_client(environment); pem) {
      options.ca_certificate_pem = std::move(*pem);
    }
  }
  return options;
}

Task<Result<std::unique_ptr<WebSocketConnection>>> open_gateway_connection(std::string address,
                                                                           std::optional<HttpEnvironment> http) {
  WebSocketClientOptions options = gateway_client_options(address, http);
  co_return co_await websocket_connect(std::move(address), std::move(options));
}

Task<Status> send_gateway_json(WebSocketConnection& connection, json frame) {
  std::string text = frame.dump();
  Status sent = co_await connection.send_text(std::move(text));
  if (!sent) co_return fail("could not send to the Gateway: " + sent.error().what());
  co_return Status{};
}

// Sends a heartbeat every period until the session ends it; a failed send ends only this task, and the
// session goes on until the Gateway or the network closes the connection.
Task<void> discord_heartbeat_task(std::shared_ptr<HeartbeatShared> shared, std::chrono::milliseconds period,
                                  PauseUnlessStopped wait) {
  for (;;) {
    if (co_await wait(period, shared->abort)) co_return;
    std::string frame = build_heartbeat_frame(shared->sequence->load()).dump();
    Status sent = co_await shared->connection->send_text(std::move(frame));
    if (!sent) co_return;
  }
}

struct SessionContext {
  const DiscordAdapterServices& services;
  const std::string& token;
  const StopSignal& stop;
  const AdapterHandlePtr& handle;
  const std::shared_ptr<std::atomic<std::uint64_t>>& sequence;
  std::function<void(std::string)> log;
};

Task<void> record_echo(const SessionContext& ctx, DiscordBotEcho echo) {
  if (echo.author_id != handle_identity(*ctx.handle).account_id) co_return;
  // An echo without message id or nonce is dropped by the recorder, once it has the conversation service.
  DiscordSendReceipt receipt{handle_identity(*ctx.handle).account_id, echo.channel_id, echo.nonce, echo.message_id,
                             static_cast<std::int64_t>(unix_millis(ctx.services.clock->system_now()))};
  Status recorded = co_await ctx.services.record_receipt(std::move(receipt));
  if (!recorded) ctx.log("could not record a send receipt: " + recorded.error().what());
}

Task<SessionEnd> run_gateway_session(const SessionContext& ctx, std::shared_ptr<WebSocketConnection> connection,
                                     ResumeState state) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  auto shared = std::make_shared<HeartbeatShared>();
  shared->connection = connection;
  shared->sequence = ctx.sequence;
  TaskHandle heartbeat;
  // Stops the heartbeat task and hands back the session's state with `error`.
  auto end = [&](std::optional<std::string> error) -> Task<SessionEnd> {
    shared->abort.cancel();
    heartbeat.abort();
    co_await heartbeat.join();
    SessionEnd ended;
    ended.state = state;
    ended.error = std::move(error);
    co_return ended;
  };
  for (;;) {
    Task<Result<WebSocketMessage>> receive = connection->receive();
    std::optional<Result<WebSocketMessage>> item = co_await run_unless_stopped(ctx.stop, std::move(receive));
    if (!item) co_return co_await end(std::nullopt);
    if (!*item) co_return co_await end(std::nullopt);
    if ((*item)->binary) continue;
    GatewayFrame frame = decode_gateway_frame((*item)->data);
    bool keep = true;
    if (auto* hello = std::get_if<DiscordHello>(&frame.event)) {
      const auto period = std::max(std::chrono::milliseconds(hello->interval_ms), ctx.services.timings.heartbeat_floor);
      heartbeat.abort();
      co_await heartbeat.join();
      heartbeat = spawn_with_handle(executor, discord_heartbeat_task(shared, period, ctx.services.heartbeat_wait),
                                    "discord heartbeat");
      const std::uint64_t sequence = ctx.sequence->load();
      json opening = sequence != 0 && state.session_id ? build_resume_frame(ctx.token, *state.session_id, sequence)
                                                       : build_identify_frame(ctx.token);
      Task<Status> sending = send_gateway_json(*connection, std::move(opening));
      std::optional<Status> sent = co_await run_unless_stopped(ctx.stop, std::move(sending));
      if (!sent) co_return co_await end(std::nullopt);
      if (!*sent) co_return co_await end(sent->error().what());
    } else if (auto* ready = std::get_if<DiscordReady>(&frame.event)) {
      state = {ready->session_id, ready->resume_address};
      if (ctx.services.heartbeat) ctx.services.heartbeat();
      ctx.log("connected");
    } else if (auto* message = std::get_if<DiscordMessage>(&frame.event)) {
      RemoteMessage remote = discord_remote_message(*message);
      auto admitted = co_await ctx.services.admit(ctx.handle, std::move(remote));
      if (!admitted) {
        ctx.log("durable acceptance failed: " + admitted.error().what());
        co_return co_await end(std::nullopt);
      }
    } else if (auto* echo = std::get_if<DiscordBotEcho>(&frame.event)) {
      co_await record_echo(ctx, std::move(*echo));
    } else if (std::holds_alternative<DiscordReconnect>(frame.event)) {
      keep = false;
    } else if (auto* invalid = std::get_if<DiscordInvalidSession>(&frame.event)) {
      if (!invalid->resumable) {
        ctx.sequence->store(0);
        state = {};
      }
      keep = false;
    } else if (std::holds_alternative<DiscordHeartbeatAck>(frame.event)) {
      if (ctx.services.heartbeat) ctx.services.heartbeat();
    }
    if (!keep) co_return co_await end(std::nullopt);
    if (frame.sequence) ctx.sequence->exchange(*frame.sequence);
  }
}

}  // namespace

namespace {

// Free coroutines taking copies: the program's services call them from plain lambdas.
Task<Result<std::vector<std::string>>> program_recent_senders(platform::framework::AppHandle app, std::string account_id,
                                                              std::string channel_id) {
  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppDatabase db, database::app::app_database_of(app));
  auto query = [account_id, channel_id](database::Connection& conn) {
    return database::app::list_recent_channel_senders(conn, "discord", account_id, channel_id);
  };
  co_return co_await db.call(std::move(query));
}

Task<Status> program_send_receipt(platform::framework::AppHandle app, DiscordSendReceipt receipt) {
  TAVRIN_CO_ASSIGN_OR_RETURN(SharedConversationService service, co_await conversation_service(app));
  if (receipt.message_id.empty() || receipt.nonce.empty()) co_return Status{};
  auto acknowledge = [receipt](database::Connection& conn) {
    return acknowledge_delivery_by_wire_id(conn, "discord", receipt.account_id, receipt.channel_id, receipt.nonce,
                                           receipt.message_id, receipt.now_ms);
  };
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> conversation, co_await service->database.call(std::move(acknowledge)));
  if (conversation) co_await emit_conversation_changed(service, *conversation);
  co_return Status{};
}

}  // namespace

DiscordTimings discord_timings(const TimingOverrides& overrides) {
  return overrides.shortened<DiscordTimings>(kTimingMembers);
}

bool is_discord_timing(std::string_view member) { return lists_timing(kTimingMembers, member); }

DiscordAdapterServices program_discord_services(platform::framework::AppHandle app,
                                                std::shared_ptr<ChannelSettings> settings, DiscordTimings timings,
                                                ChannelEndpoints endpoints) {
  DiscordAdapterServices services;
  services.endpoints = std::move(endpoints);
  services.settings = std::move(settings);
  services.timings = timings;
  // The session says "connected" at READY; an open socket the Gateway then closes is not yet a connection.
  use_program_adapter_services(services, app, "discord", false);
  services.recent_senders = [app](std::string account_id, std::string channel_id) {
    return program_recent_senders(app, std::move(account_id), std::move(channel_id));
  };
  services.record_receipt = [app](DiscordSendReceipt receipt) { return program_send_receipt(app, std::move(receipt)); };
  return services;
}

Task<void> run_discord_gateway(DiscordAdapterServices services, std::string token, StopSignal stop) {
  auto log = [&services](std::string line) {
    if (services.log_line) services.log_line("channels::discord: " + line);
  };
  // Named, not temporaries of the co_await expression, whose destruction GCC 12 gets wrong in a coroutine.
  BotStart start =
      bot_start_of("discord", std::chrono::duration_cast<std::chrono::milliseconds>(services.rest_timeout), services, log);
  BotVerify<DiscordTransport> verify = [&services, token](const HttpClient& client) {
    return verify_discord_identity(services, client, token);
  };
  auto started = co_await start_bot<DiscordTransport>(std::move(start), stop, std::move(verify), services.register_adapter);
  if (!started) co_return;
  AdapterHandlePtr handle = std::move(started->handle);
  auto sequence = std::make_shared<std::atomic<std::uint64_t>>(0);
  ResumeState resume;
  log("connecting");
  const SessionContext ctx{services, token, stop, handle, sequence, log};

  while (!stop.cancelled()) {
    const std::string address = discord_gateway_connect_address(resume.resume_address.value_or(services.endpoints.discord_gateway_url));
    std::optional<std::string> error;
    if (Status valid = validate_remote_url(address, "wss"); !valid) {
      error = valid.error().what();
    } else {
      Task<Result<std::unique_ptr<WebSocketConnection>>> opening = open_gateway_connection(address, services.endpoints.http);
      std::optional<Result<std::unique_ptr<WebSocketConnection>>> opened =
          co_await run_unless_stopped(stop, std::move(opening));
      if (opened && !*opened) {
        error = "could not open the Gateway connection: " + opened->error().what();
      } else if (opened) {
        if (services.heartbeat) services.heartbeat();
        std::shared_ptr<WebSocketConnection> connection = std::move(**opened);
        SessionEnd ended = co_await run_gateway_session(ctx, connection, resume);
        connection->drop();
        if (ended.error) {
          error = std::move(ended.error);
        } else {
          resume = std::move(ended.state);
        }
      }
    }
    if (error) log(*error);
    if (stop.cancelled()) break;
    // The same pause whatever ended the attempt or the session.
    if (co_await services.pause(services.timings.reconnect_pause, stop)) break;
  }
  co_await services.close(std::move(handle));
  log("stopped");
}

}  // namespace tavrin::channels
