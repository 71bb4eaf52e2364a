#include "channels/inbound/telegram.hpp"

#include <charconv>
#include <limits>

#include "channels/common.hpp"
#include "channels/conversations/admission.hpp"
#include "channels/inbound/bot_start.hpp"
#include "channels/inbound/http_transport.hpp"
#include "channels/status/channel_status.hpp"
#include "core/json.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "database/app/db.hpp"
#include "database/app/settings.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;
using Kind = AttachmentFetchFailure::Kind;

constexpr std::string_view kInvalidAttachmentMetadata = "Telegram supplied invalid attachment metadata. Send the file again.";
constexpr std::string_view kInvalidAttachmentSize = "Telegram supplied an invalid attachment size. Send the file again.";
constexpr std::string_view kInvalidPhoto = "Telegram supplied invalid photo metadata. Send the photo again.";

// An integer that fits a signed 64-bit value.
std::optional<std::int64_t> integer_at(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return it->get<std::int64_t>();
}

struct FileRow {
  chat::AttachmentKind kind;
  const char* filename;
  const char* mime_type;  // null: none
};

// One Telegram file object as an attachment, or the problem's text.
Result<chat::RemoteAttachment> file_attachment(const json& file, const FileRow& row) {
  auto file_id = json_string_at(file, "file_id");
  if (!file_id || file_id->empty()) return fail(std::string(kInvalidAttachmentMetadata));
  std::optional<std::uint64_t> size;
  if (const json* declared = json_member(file, "file_size"); declared && !declared->is_null()) {
    // Telegram's integers are signed 64-bit: a larger count is as malformed as a negative one.
    auto value = integer_at(file, "file_size");
    if (!value || *value < 0) return fail(std::string(kInvalidAttachmentSize));
    size = static_cast<std::uint64_t>(*value);
  }
  chat::RemoteAttachment out;
  auto unique = json_string_at(file, "file_unique_id");
  out.provider_file_id = unique && !unique->empty() ? *unique : *file_id;
  out.filename = json_string_at(file, "file_name").value_or(row.filename);
  out.mime_type = json_string_at(file, "mime_type");
  if (!out.mime_type && row.mime_type) out.mime_type = row.mime_type;
  out.declared_size = size;
  out.kind = row.kind;
  out.source = json{{"fileId", *file_id}};
  return out;
}

std::uint64_t dimension(const json& size, std::string_view key) {
  auto value = integer_at(size, key);
  return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

// One optional sign, then digits only.
std::optional<std::int64_t> parse_offset(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  std::string_view digits = plus ? text.substr(1) : text;
  std::int64_t value = 0;
  if (digits.empty() || digits.front() == '+' || (plus && digits.front() == '-')) return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The client's own text: its context is the request's address, whose path holds the bot token.
std::string stripped(const Error& error) { return error.message(); }

}  // namespace

bool telegram_token_form_valid(std::string_view token) {
  const std::size_t colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= token.size()) return false;
  for (char c : token.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<TelegramInbound> convert_telegram_update(const json& update) {
  auto update_id = integer_at(update, "update_id");
  const json* message = json_member(update, "message");
  if (!update_id || !message || !message->is_object()) return std::nullopt;
  const json* chat_object = json_member(*message, "chat");
  if (!chat_object) return std::nullopt;
  auto chat_id = integer_at(*chat_object, "id");
  if (!chat_id) return std::nullopt;

  TelegramInbound out;
  out.update_id = *update_id;
  out.chat_id = std::to_string(*chat_id);
  out.text = json_string_at(*message, "text").value_or(json_string_at(*message, "caption").value_or(""));
  auto add = [&](const json& file, const FileRow& row) {
    auto attachment = file_attachment(file, row);
    if (attachment) {
      out.attachments.push_back(std::move(*attachment));
    } else {
      out.refusal = attachment.error().what();
    }
  };
  if (const json* photo = json_member(*message, "photo")) {
    if (!photo->is_array() || photo->empty()) {
      out.refusal = std::string(kInvalidPhoto);
    } else {
      const json* largest = nullptr;
      std::uint64_t best = 0;
      for (const json& size : *photo) {
        const std::uint64_t w = dimension(size, "width"), h = dimension(size, "height");
        const std::uint64_t area = h != 0 && w > std::numeric_limits<std::uint64_t>::max() / h
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : w * h;
        if (!largest || area >= best) {
          largest = &size;
          best = area;
        }
      }
      add(*largest, {chat::AttachmentKind::image, "photo.jpg", "image/jpeg"});
    }
  }
  const bool animation = json_member(*message, "animation") != nullptr;
  const std::pair<const char*, FileRow> rows[] = {
      {"document", {chat::AttachmentKind::document, "attachment", nullptr}},
      {"audio", {chat::AttachmentKind::audio, "audio", nullptr}},
      {"voice", {chat::AttachmentKind::voice, "voice.ogg", "audio/ogg"}},
      {"animation", {chat::AttachmentKind::animation, "animation.mp4", "video/mp4"}},
      {"video", {chat::AttachmentKind::unsupported, "video.mp4", "video/mp4"}},
      {"video_note", {chat::AttachmentKind::unsupported, "video-note.mp4", "video/mp4"}},
  };
  for (const auto& [field, row] : rows) {
    if (std::string_view(field) == "document" && animation) continue;
    if (const json* file = json_member(*message, field)) add(*file, row);
  }
  auto message_id = integer_at(*message, "message_id");
  out.message_id = message_id ? std::to_string(*message_id) : "update:" + std::to_string(*update_id);
  if (const json* from = json_member(*message, "from")) {
    if (auto sender = integer_at(*from, "id")) out.sender_id = std::to_string(*sender);
  }
  if (auto date = integer_at(*message, "date"); date && *date > 0) {
    out.time_ms = *date > std::numeric_limits<std::int64_t>::max() / 1000 ? std::numeric_limits<std::int64_t>::max()
                                                                          : *date * 1000;
  }
  out.chat_label = json_string_at(*chat_object, "title").value_or(json_string_at(*chat_object, "first_name").value_or(out.chat_id));
  if (auto group = json_string_at(*message, "media_group_id"); group && !group->empty()) {
    out.media_group = MediaGroup{*group, std::nullopt};
  }
  if (trim_unicode_space(out.text).empty() && out.attachments.empty() && !out.refusal) return std::nullopt;
  return out;
}

Result<TelegramUpdateBatch> parse_get_updates_reply(std::string_view body) {
  Result<json> parsed = parse_json(body);
  if (!parsed) return fail("unreadable getUpdates reply: " + parsed.error().what());
  json reply = std::move(*parsed);
  if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean() ||
      (reply.contains("result") && !reply["result"].is_array()) ||
      (reply.contains("description") && !reply["description"].is_string() && !reply["description"].is_null())) {
    return fail("unreadable getUpdates reply: the reply is not a getUpdates answer");
  }
  if (!reply["ok"].get<bool>()) {
    // The service's own words, as a short excerpt: a refusal line never carries a whole answer.
    return fail(short_excerpt(json_string_at(reply, "description").value_or("getUpdates failed")));
  }
  TelegramUpdateBatch batch;
  if (!reply.contains("result")) return batch;
  for (const json& update : reply["result"]) {
    if (auto id = integer_at(update, "update_id")) batch.max_update_id = std::max(batch.max_update_id.value_or(*id), *id);
    if (auto converted = convert_telegram_update(update)) batch.messages.push_back(std::move(*converted));
  }
  return batch;
}

RemoteMessage telegram_remote_message(const TelegramInbound& inbound) {
  RemoteMessage message;
  message.conversation_key = inbound.chat_id;
  message.display_name = inbound.chat_label;
  message.sender_id = inbound.sender_id;
  message.source_message_id = inbound.message_id;
  message.source_timestamp = inbound.time_ms;
  message.text = inbound.text;
  message.attachments = inbound.attachments;
  message.media_group = inbound.media_group;
  message.refusal = inbound.refusal;
  return message;
}

// ---- the transport ----

TelegramTransport::TelegramTransport(std::string token, std::string bot_id, std::string bot_name, HttpClient api_client,
                                     AttachmentClient attachment_client, std::shared_ptr<ChannelSettings> settings)
    : token_(std::move(token)), bot_id_(std::move(bot_id)), bot_name_(std::move(bot_name)),
      api_client_(std::move(api_client)), attachment_client_(std::move(attachment_client)), settings_(std::move(settings)) {}

ChannelIdentity TelegramTransport::identity() { return {"telegram", bot_id_, bot_name_}; }
MessageLimit TelegramTransport::message_limit() { return {4096, MessageLengthUnit::Utf16CodeUnits}; }
std::optional<std::string> TelegramTransport::next_wire_id() { return std::nullopt; }

std::string TelegramTransport::method_url(std::string_view method) const {
  return attachment_client_.endpoints.telegram_api_base + "/bot" + token_ + "/" + std::string(method);
}

Task<std::optional<InboundCheck>> TelegramTransport::destination_refusal(std::string chat) {
  auto env = co_await load_channels_env(*settings_);
  if (!env) co_return InboundCheck(InboundUnavailable{std::string(kTelegramSettingsUnavailable)});
  auto config = co_await load_channels_config(*settings_);
  if (!config) co_return InboundCheck(InboundUnavailable{std::string(kTelegramSettingsUnavailable)});
  const InboundCheck changed = InboundRefused{std::string(kTelegramDestinationChanged)};
  if (telegram_config_token(*config) != token_ || chat.empty()) co_return changed;
  if (telegram_config_home_chat(*config).value_or("") == chat) co_return std::nullopt;
  if (env_allow_list_names(*env, "TELEGRAM_ALLOWED_USERS", chat)) co_return std::nullopt;
  co_return changed;
}

Task<InboundCheck> TelegramTransport::check_inbound(RemoteMessage message) {
  auto refusal = co_await destination_refusal(message.conversation_key);
  if (refusal) co_return std::move(*refusal);
  co_return InboundAllowed{};
}

Task<std::optional<std::string>> TelegramTransport::check_chat_authorization(std::string chat) {
  auto refusal = co_await destination_refusal(std::move(chat));
  if (!refusal) co_return std::nullopt;
  if (auto* refused = std::get_if<InboundRefused>(&*refusal)) co_return refused->reason;
  co_return std::get<InboundUnavailable>(*refusal).message;
}

Task<ChannelSendResult> TelegramTransport::send(OutboundChannelMessage message) {
  HttpClientRequest request("POST", method_url("sendMessage"));
  request.set_header("Content-Type", "application/json");
  // Text cut inside a character goes out with a replacement character rather than failing the send.
  request.body = json{{"chat_id", message.external_id}, {"text", message.payload}}.dump(-1, ' ', false,
                                                                                       json::error_handler_t::replace);
  request.timeout = std::chrono::seconds(15);
  auto sent = co_await api_client_.open(std::move(request));
  auto reply = co_await read_json_response(std::move(sent));
  if (!reply) co_return std::move(reply.error());
  const json& body = reply->body;
  if (json_true_at(body, "ok")) {
    const json* result = json_member(body, "result");
    if (auto id = result ? integer_at(*result, "message_id") : std::nullopt) co_return provider_accepted_receipt(std::to_string(*id));
    co_return SendUnknown{"Telegram accepted a message without a receipt ID"};
  }
  if (integer_at(body, "error_code") == 429) {
    std::optional<std::uint64_t> wait;
    if (const json* parameters = json_member(body, "parameters")) {
      if (auto after = integer_at(*parameters, "retry_after"); after && *after >= 0) wait = static_cast<std::uint64_t>(*after);
    }
    co_return SendRejected{true, "Telegram rate limit", wait};
  }
  co_return SendRejected{false, json_string_at(body, "description").value_or("Telegram rejected the message"), std::nullopt};
}

Task<AttachmentFetch> TelegramTransport::fetch_attachment(RemoteMessage message, chat::RemoteAttachment attachment,
                                                          std::filesystem::path destination, CancelToken cancel) {
  auto refusal = co_await destination_refusal(message.conversation_key);
  if (refusal) {
    if (auto* refused = std::get_if<InboundRefused>(&*refusal))
      co_return std::unexpected(AttachmentFetchFailure{Kind::Permanent, refused->reason});
    co_return std::unexpected(AttachmentFetchFailure{Kind::Unreachable, std::string(kTelegramSettingsUnavailable)});
  }
  if (auto size = check_declared_attachment_size(attachment.declared_size); !size) co_return std::unexpected(size.error());
  const json reference = attachment.source;
  auto file_id = json_string_at(reference, "fileId");
  if (!file_id) co_return std::unexpected(AttachmentFetchFailure{Kind::Permanent, "Telegram attachment identity is missing."});
  const std::string lookup = method_url("getFile") + "?file_id=" + url_encode(*file_id);
  auto metadata = co_await read_attachment_metadata(attachment_client_, lookup, cancel);
  if (!metadata) co_return std::unexpected(metadata.error());
  const json& reply = *metadata;
  if (!json_true_at(reply, "ok")) {
    if (integer_at(reply, "error_code") == 429)
      co_return std::unexpected(AttachmentFetchFailure{Kind::Transient, "Telegram file lookup is rate limited."});
    co_return std::unexpected(AttachmentFetchFailure{Kind::Permanent, "Telegram could not retrieve this attachment. Send it again."});
  }
  const json* result = json_member(reply, "result");
  if (result) {
    if (auto size = integer_at(*result, "file_size"); size && *size >= 0) {
      if (auto checked = check_declared_attachment_size(static_cast<std::uint64_t>(*size)); !checked)
        co_return std::unexpected(checked.error());
    }
  }
  auto path = result ? json_string_at(*result, "file_path") : std::nullopt;
  if (!path || path->starts_with('/') || path->find("..") != std::string::npos || path->find_first_of("#?\\") != std::string::npos)
    co_return std::unexpected(AttachmentFetchFailure{Kind::Permanent, "Telegram returned an invalid file path."});
  AttachmentDownload download;
  download.platform = AttachmentPlatform::Telegram;
  download.url = attachment_client_.endpoints.telegram_api_base + "/file/bot" + token_ + "/" + *path;
  download.staging_path = std::move(destination);
  download.client = attachment_client_;
  download.stop = std::move(cancel);
  co_return co_await fetch_attachment_with_deadline(std::move(download));
}

Task<void> TelegramTransport::show_typing(std::string chat) {
  HttpClientRequest request("POST", method_url("sendChatAction"));
  request.set_header("Content-Type", "application/json");
  request.body = json{{"action", "typing"}, {"chat_id", chat}}.dump(-1, ' ', false, json::error_handler_t::replace);
  request.timeout = std::chrono::seconds(10);
  auto sent = co_await api_client_.send(std::move(request));
  (void)sent;
}

// ---- the adapter ----

namespace {

// getMe with the Bot API client: the transport, or why the identity is not confirmed.
Task<Result<std::shared_ptr<TelegramTransport>>> telegram_get_me(const TelegramAdapterServices& services, HttpClient client,
                                                                 std::string token) {
  HttpClientRequest request("GET", services.endpoints.telegram_api_base + "/bot" + token + "/getMe");
  Result<HttpClientResponse> sent = co_await client.send(std::move(request));
  if (!sent) co_return fail(stripped(sent.error()), sent.error().code());
  HttpClientResponse response = std::move(*sent);
  json reply = tavrin::parse_json_or_discarded(response.body);
  if (reply.is_discarded()) co_return fail("Telegram replied to getMe with a body that is not JSON");
  const json* result = json_member(reply, "result");
  if (!json_true_at(reply, "ok") || !result || !json_true_at(*result, "is_bot"))
    co_return fail("Telegram did not confirm the bot identity");
  auto id = integer_at(*result, "id");
  if (!id) co_return fail("Telegram returned no bot ID");
  const std::string bot_id = std::to_string(*id);
  TAVRIN_CO_ASSIGN_OR_RETURN(AttachmentClient attachments, services.attachment_client());
  attachments.endpoints = services.endpoints;
  co_return std::make_shared<TelegramTransport>(std::move(token), bot_id,
                                                json_string_at(*result, "username").value_or(bot_id), std::move(client),
                                                std::move(attachments), services.settings);
}

}  // namespace

TelegramAdapterServices program_telegram_services(platform::framework::AppHandle app,
                                                  std::shared_ptr<ChannelSettings> settings, ChannelEndpoints endpoints) {
  TelegramAdapterServices services;
  services.endpoints = std::move(endpoints);
  services.settings = std::move(settings);
  use_program_adapter_services(services, app, "telegram");
  services.database_available = [app] { return database::app::app_database_of(app).has_value(); };
  services.get_setting = [app](std::string key) -> Task<Result<std::optional<std::string>>> {
    TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppDatabase db, database::app::app_database_of(app));
    co_return co_await database::app::get_setting(std::move(db), std::move(key));
  };
  services.set_setting = [app](std::string key, std::string value) -> Task<Status> {
    TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppDatabase db, database::app::app_database_of(app));
    co_return co_await database::app::set_setting(std::move(db), std::move(key), std::move(value));
  };
  return services;
}

Task<void> run_telegram_adapter(TelegramAdapterServices services, std::string token, StopSignal stop) {
  auto log = [&services](std::string line) {
    if (services.log_line) services.log_line("channels::telegram: " + line);
  };
  if (!telegram_token_form_valid(token)) {
    log("invalid bot token format; the bot will not start");
    co_return;
  }
  if (services.database_available && !services.database_available()) {
    log("the app database is unavailable; the bot will not start");
    co_return;
  }
  // Named, not temporaries of the co_await expression, whose destruction GCC 12 gets wrong in a coroutine.
  BotStart start = bot_start_of(
      "telegram", std::chrono::duration_cast<std::chrono::milliseconds>(services.client_timeout), services, log);
  start.client_failure_prefix = "could not build an HTTP client: ";
  BotVerify<TelegramTransport> verify = [&services, token](const HttpClient& client) {
    return telegram_get_me(services, client, token);
  };
  auto started =
      co_await start_bot<TelegramTransport>(std::move(start), stop, std::move(verify), services.register_adapter);
  if (!started) co_return;
  const HttpClient client = std::move(started->client);
  const std::string offset_key = std::string(kTelegramOffsetPrefix) + started->transport->bot_id();
  AdapterHandlePtr handle = std::move(started->handle);
  std::optional<std::int64_t> offset;
  if (auto stored = co_await services.get_setting(offset_key); stored && *stored) {
    if (auto value = parse_offset(**stored); value && *value < std::numeric_limits<std::int64_t>::max()) offset = *value + 1;
  }
  log("listening");

  for (;;) {
    std::string url = services.endpoints.telegram_api_base + "/bot" + token + "/getUpdates?timeout=" +
                      std::to_string(services.long_poll_seconds) + "&allowed_updates=%5B%22message%22%5D";
    if (offset) url += "&offset=" + std::to_string(*offset);
    HttpClientRequest request("GET", std::move(url));
    std::optional<Result<HttpBodyStream>> polled = co_await run_unless_stopped(stop, client.open(std::move(request)));
    if (!polled) break;
    if (!*polled) {
      if (polled->error().code() == "timeout") continue;
      log("poll failed: " + stripped(polled->error()));
      if (co_await services.pause(services.poll_pause, stop)) break;
      continue;
    }
    HttpBodyStream reply = std::move(**polled);
    std::optional<Result<std::string>> body = co_await run_unless_stopped(stop, reply.read_all());
    if (!body) break;
    // A body that breaks off counts as empty: the parse failure below says so and pauses.
    auto batch = parse_get_updates_reply(*body ? lossy_utf8(**body) : std::string());
    if (!batch) {
      log(batch.error().what());
      if (co_await services.pause(services.poll_pause, stop)) break;
      continue;
    }
    std::optional<std::int64_t> committed;
    bool complete = true;
    for (const TelegramInbound& inbound : batch->messages) {
      if (stop.cancelled()) {
        complete = false;
        break;
      }
      auto admitted = co_await services.admit(handle, telegram_remote_message(inbound));
      if (!admitted) {
        log("durable acceptance failed: " + admitted.error().what());
        complete = false;
        break;
      }
      committed = inbound.update_id;
    }
    if (complete && batch->max_update_id) committed = batch->max_update_id;
    if (services.heartbeat) services.heartbeat();
    if (committed) {
      // The highest id there can be stays the position rather than wrapping round to the lowest.
      offset = *committed < std::numeric_limits<std::int64_t>::max() ? *committed + 1 : *committed;
      Status stored = co_await services.set_setting(offset_key, std::to_string(*committed));
      if (!stored) log("could not persist the update offset: " + stored.error().what());
    }
    if (!complete) {
      // Awaited on a statement of its own: GCC 12 can misread a value awaited inside a && condition.
      const bool stopped = co_await services.pause(services.poll_pause, stop);
      if (stopped) break;
    }
  }
  co_await services.close(std::move(handle));
  log("stopped");
}

}  // namespace tavrin::channels
