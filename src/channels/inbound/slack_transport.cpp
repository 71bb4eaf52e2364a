#include "channels/inbound/slack_transport.hpp"

#include <expected>
#include <variant>
#include <utility>

#include "channels/common.hpp"
#include "channels/inbound/http_transport.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "database/app/channel_conversations.hpp"
#include "database/app/settings.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;
using Kind = AttachmentFetchFailure::Kind;

constexpr std::string_view kNoAuthorizedSender = "This Slack conversation has no currently authorized sender";
constexpr std::size_t kSlackMaxFiles = 5;
constexpr int kHistoryPages = 3;

AttachmentFetchFailure refused(std::string_view text) { return {Kind::Permanent, std::string(text)}; }

// The file's declared size: none when unknown, an error when it is no non-negative integer.
std::expected<std::optional<std::uint64_t>, std::monostate> declared_size(const json& file) {
  const json* size = json_member(file, "size");
  if (!size || size->is_null()) return std::nullopt;
  if (size->is_number_unsigned()) return size->get<std::uint64_t>();
  if (size->is_number_integer() && size->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(size->get<std::int64_t>());
  return std::unexpected(std::monostate{});
}

chat::AttachmentKind file_kind(const json& file, const std::optional<std::string>& mime_type) {
  if (json_true_at(file, "is_external")) return chat::AttachmentKind::unsupported;
  if (json_string_at(file, "subtype") == "slack_audio") return chat::AttachmentKind::voice;
  const std::string type = mime_type.value_or("");
  if (type.starts_with("image/")) return chat::AttachmentKind::image;
  if (type.starts_with("audio/")) return chat::AttachmentKind::audio;
  if (type.starts_with("video/")) return chat::AttachmentKind::unsupported;
  return chat::AttachmentKind::document;
}

bool allow_list_names(const ChannelEnv& env, std::string_view sender) {
  return env_allow_list_names(env, "SLACK_ALLOWED_USERS", sender);
}

bool token_matches(const ChannelEnv& env, const std::string& token) { return env_value_is(env, "SLACK_BOT_TOKEN", token); }

// The sender check as the attachment operations answer it: none while allowed.
std::optional<AttachmentFetchFailure> fetch_refusal(const InboundCheck& check) {
  if (const auto* changed = std::get_if<InboundRefused>(&check)) return refused(changed->reason);
  if (const auto* unavailable = std::get_if<InboundUnavailable>(&check))
    return AttachmentFetchFailure{Kind::Unreachable, unavailable->message};
  return std::nullopt;
}

// The history message that is this delivery as the bot posted it.
bool is_our_post(const json& message, const std::string& bot_user_id, const OutboundChannelMessage& sent) {
  if (json_string_at(message, "user") != bot_user_id || json_string_at(message, "text") != sent.payload) return false;
  const json* metadata = json_member(message, "metadata");
  if (!metadata || json_string_at(*metadata, "event_type") != kSlackDeliveryEventType) return false;
  const json* payload = json_member(*metadata, "event_payload");
  return payload && json_string_at(*payload, "delivery_id") == sent.id && json_string_at(message, "ts").has_value();
}

}  // namespace

void SlackFileAccess::record(SlackFilesRead access) {
  if (access == SlackFilesRead::unknown) return;
  state_.exchange(access == SlackFilesRead::granted ? 2 : 1);
}

std::optional<bool> SlackFileAccess::files_read() const {
  const std::uint8_t state = state_.load();
  if (state == 0) return std::nullopt;
  return state == 2;
}

SlackFiles read_slack_files(const json& files) {
  SlackFiles out;
  if (files.is_null()) return out;
  if (!files.is_array()) {
    out.problem = "Slack supplied invalid file metadata. Send the file again.";
    return out;
  }
  for (const json& file : files) {
    auto id = json_string_at(file, "id");
    if (!id || id->empty()) {
      out.problem = "Slack supplied a file without an identity. Send it again.";
      continue;
    }
    auto size = declared_size(file);
    if (!size) {
      out.problem = "Slack supplied an invalid file size. Send it again.";
      continue;
    }
    chat::RemoteAttachment attachment;
    attachment.provider_file_id = *id;
    attachment.filename = json_string_at(file, "name").value_or("attachment");
    attachment.mime_type = json_string_at(file, "mimetype");
    attachment.declared_size = *size;
    attachment.kind = file_kind(file, attachment.mime_type);
    attachment.source = json{{"fileId", *id}};
    out.attachments.push_back(std::move(attachment));
  }
  return out;
}

std::optional<json> pending_file_discovery(const std::vector<chat::RemoteAttachment>& attachments) {
  bool pending = false;
  json ids = json::array();
  for (const auto& attachment : attachments) {
    pending = pending || (attachment.filename == "attachment" && !attachment.mime_type);
    ids.push_back(attachment.provider_file_id);
  }
  if (!pending) return std::nullopt;
  return json{{"fileIds", std::move(ids)}};
}

SlackTransport::SlackTransport(SlackIdentity identity, HttpClient api_client, AttachmentClient attachment_client,
                               SlackFilesRead files_read, SlackTransportServices services)
    : identity_(std::move(identity)), account_id_(identity_.team_id + ":" + identity_.bot_user_id),
      api_client_(std::move(api_client)), attachment_client_(std::move(attachment_client)), files_read_(files_read),
      services_(std::move(services)) {}

ChannelIdentity SlackTransport::identity() { return {"slack", account_id_, identity_.account_name}; }
MessageLimit SlackTransport::message_limit() { return {4000, MessageLengthUnit::Characters}; }
std::optional<std::string> SlackTransport::next_wire_id() { return std::nullopt; }

std::string SlackTransport::method_url(std::string_view method) const {
  return attachment_client_.endpoints.slack_api_base + "/api/" + std::string(method);
}

Task<InboundCheck> SlackTransport::check_inbound(RemoteMessage message) {
  auto env = co_await load_channels_env(*services_.settings);
  if (!env) co_return InboundUnavailable{std::string(kSlackSettingsUnavailable)};
  if (!token_matches(*env, identity_.bot_token) || message.conversation_key.empty() || message.sender_id.empty() ||
      !allow_list_names(*env, message.sender_id)) {
    co_return InboundRefused{std::string(kSlackSenderChanged)};
  }
  co_return InboundAllowed{};
}

Task<std::optional<std::string>> SlackTransport::check_chat_authorization(std::string chat) {
  auto env = co_await load_channels_env(*services_.settings);
  if (!env) co_return env.error().what();
  if (!token_matches(*env, identity_.bot_token)) co_return std::string("The Slack account changed");
  auto db = services_.database();
  if (!db) co_return db.error().what();
  auto lookup = [account = account_id_, chat](database::Connection& c) -> Result<std::vector<std::string>> {
    return database::app::list_recent_channel_senders(c, "slack", account, chat);
  };
  auto senders = co_await db->call(std::move(lookup));
  if (!senders) co_return senders.error().what();
  auto again = co_await load_channels_env(*services_.settings);
  if (again) {
    for (const std::string& sender : *senders) {
      if (!sender.empty() && allow_list_names(*again, sender)) co_return std::nullopt;
    }
  }
  co_return std::string(kNoAuthorizedSender);
}

Task<ChannelSendResult> SlackTransport::send(OutboundChannelMessage message) {
  HttpClientRequest request("POST", method_url("chat.postMessage"));
  request.set_header("Authorization", "Bearer " + identity_.bot_token, HeaderValue::sensitive);
  request.set_header("Content-Type", "application/json");
  const json metadata = {{"event_payload", {{"delivery_id", message.id}}}, {"event_type", std::string(kSlackDeliveryEventType)}};
  request.body = json{{"channel", message.external_id}, {"metadata", metadata}, {"text", message.payload}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
  auto sent = co_await api_client_.open(std::move(request));
  auto reply = co_await read_json_response(std::move(sent));
  if (!reply) co_return std::move(reply.error());
  const json& body = reply->body;
  if (json_true_at(body, "ok")) {
    if (auto ts = json_string_at(body, "ts")) co_return provider_accepted_receipt(std::move(*ts));
    co_return SendUnknown{"Slack returned no receipt timestamp"};
  }
  const std::string code = json_string_at(body, "error").value_or("Slack rejected the message");
  if (code == "ratelimited") co_return SendRejected{true, code, reply->retry_after};
  if (code == "fatal_error" || code == "internal_error" || code == "request_timeout") co_return SendUnknown{code};
  co_return SendRejected{false, code, std::nullopt};
}

Task<void> SlackTransport::record_files_read_lacking() {
  services_.file_access->record(SlackFilesRead::lacking);
  bool stored = false;
  if (auto db = services_.database()) {
    Status written = co_await database::app::set_setting(*db, std::string(kSlackFilesReadPrefix) + account_id_, "false");
    stored = written.has_value();
  }
  if (!stored && services_.log_line) services_.log_line("channels::slack: could not persist file access status");
}

Task<std::expected<json, AttachmentFetchFailure>> SlackTransport::file_info(std::string file_id, CancelToken stop) {
  if (files_read_ == SlackFilesRead::lacking) co_return std::unexpected(refused(kSlackFilesReadNeeded));
  auto reply = co_await read_attachment_metadata(attachment_client_, method_url("files.info") + "?file=" + url_encode(file_id),
                                                 stop, "Bearer " + identity_.bot_token);
  if (!reply) co_return std::unexpected(reply.error());
  if (!json_true_at(*reply, "ok")) {
    const std::string code = json_string_at(*reply, "error").value_or("");
    if (code == "missing_scope") co_await record_files_read_lacking();
    if (code == "not_authed" || code == "invalid_auth" || code == "missing_scope")
      co_return std::unexpected(refused(kSlackFilesReadNeeded));
    if (code == "ratelimited" || code == "internal_error" || code == "request_timeout")
      co_return std::unexpected(AttachmentFetchFailure{Kind::Transient, "Slack could not retrieve the attachment yet."});
    co_return std::unexpected(refused("Slack could not read this file. Check file access and send it again."));
  }
  const json* file = json_member(*reply, "file");
  if (!file || json_string_at(*file, "id") != file_id || json_true_at(*file, "is_external"))
    co_return std::unexpected(refused("External Slack file links are not supported. Upload the file directly."));
  co_return *file;
}

Task<AttachmentFetch> SlackTransport::fetch_attachment(RemoteMessage message, chat::RemoteAttachment attachment,
                                                       std::filesystem::path destination, CancelToken cancel) {
  const InboundCheck check = co_await check_inbound(message);
  if (auto refusal = fetch_refusal(check)) co_return std::unexpected(std::move(*refusal));
  if (auto size = check_declared_attachment_size(attachment.declared_size); !size) co_return std::unexpected(size.error());
  const json reference = attachment.source;
  auto file_id = json_string_at(reference, "fileId");
  if (!file_id) co_return std::unexpected(refused("Slack attachment identity is missing."));
  auto file = co_await file_info(*file_id, cancel);
  if (!file) co_return std::unexpected(file.error());
  if (auto size = declared_size(*file); size && *size) {
    if (auto checked = check_declared_attachment_size(*size); !checked) co_return std::unexpected(checked.error());
  }
  auto url = json_string_at(*file, "url_private");
  if (!url) url = json_string_at(*file, "url_private_download");
  if (!url) co_return std::unexpected(refused("Slack returned no readable file location. Check file access."));
  AttachmentDownload download;
  download.platform = AttachmentPlatform::Slack;
  download.url = std::move(*url);
  download.bearer_token = identity_.bot_token;
  download.staging_path = std::move(destination);
  download.client = attachment_client_;
  download.stop = std::move(cancel);
  co_return co_await fetch_attachment_with_deadline(std::move(download));
}

Task<AttachmentDiscovery> SlackTransport::discover_attachments(RemoteMessage message, CancelToken cancel) {
  const InboundCheck check = co_await check_inbound(message);
  if (auto refusal = fetch_refusal(check)) co_return std::unexpected(std::move(*refusal));
  const json* ids = message.discovery_pending ? json_member(*message.discovery_pending, "fileIds") : nullptr;
  if (!ids || !ids->is_array()) co_return std::unexpected(refused("Slack file identities are missing."));
  if (ids->empty() || ids->size() > kSlackMaxFiles)
    co_return std::unexpected(refused("Please send at most five attachments in one request."));
  json files = json::array();
  for (const json& id : *ids) {
    if (!id.is_string() || id.get<std::string>().empty()) co_return std::unexpected(refused("Slack file identity is invalid."));
    auto file = co_await file_info(id.get<std::string>(), cancel);
    if (!file) co_return std::unexpected(file.error());
    files.push_back(std::move(*file));
  }
  SlackFiles read = read_slack_files(files);
  if (read.problem) co_return std::unexpected(refused(*read.problem));
  if (pending_file_discovery(read.attachments)) co_return std::optional<std::vector<chat::RemoteAttachment>>{};
  co_return std::move(read.attachments);
}

Task<DeliveryConfirmation> SlackTransport::confirm_delivery(DeliveryConfirmationQuery query) {
  const std::int64_t oldest = query.last_dispatched_at.value_or(0) / 1000 - 5;
  std::string cursor;
  for (int page = 0; page < kHistoryPages; ++page) {
    HttpClientRequest request("GET", method_url("conversations.history") + "?channel=" + url_encode(query.message.external_id) +
                                         "&oldest=" + std::to_string(oldest) +
                                         "&include_all_metadata=true&limit=100&cursor=" + url_encode(cursor));
    request.set_header("Authorization", "Bearer " + identity_.bot_token, HeaderValue::sensitive);
    auto sent = co_await api_client_.open(std::move(request));
    auto reply = co_await read_json_response(std::move(sent));
    if (!reply || !json_true_at(reply->body, "ok")) co_return DeliveryUndetermined{};
    if (const json* messages = json_member(reply->body, "messages"); messages && messages->is_array()) {
      for (const json& message : *messages) {
        if (is_our_post(message, identity_.bot_user_id, query.message))
          co_return DeliveryConfirmed{*json_string_at(message, "ts"), std::string(kProviderAcceptedEvidence)};
      }
    }
    const json* metadata = json_member(reply->body, "response_metadata");
    auto next = metadata ? json_string_at(*metadata, "next_cursor") : std::nullopt;
    if (!next || next->empty()) co_return DeliveryUndetermined{};
    cursor = std::move(*next);
  }
  co_return DeliveryUndetermined{};
}

}  // namespace tavrin::channels
