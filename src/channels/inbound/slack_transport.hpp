// The Slack app's transport, the side the conversation workers call: the sender and conversation checks
// against the stored settings, chat.postMessage tagged with the delivery's metadata, files through
// files.info and the file hosts, the resolution of files that arrived undescribed, and the confirmation
// of an uncertain send from conversations.history. Also the reader of a message's `files` list.
//
//   auto transport = std::make_shared<SlackTransport>(identity, api_client, attachments, access, services);
//   ChannelSendResult sent = co_await transport->send({"d1", "C1", "hello", std::nullopt});
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/conversations/transport.hpp"
#include "channels/inbound/media_http.hpp"
#include "channels/settings.hpp"
#include "core/http_client.hpp"
#include "database/app/db.hpp"

namespace tavrin::channels {

inline constexpr std::string_view kSlackDeliveryEventType = "tavrin_channel_delivery";
inline constexpr std::string_view kSlackFilesReadPrefix = "channels.slack.files_read.";
inline constexpr std::string_view kSlackSenderChanged = "The messaging account, destination, or allowed sender changed.";
inline constexpr std::string_view kSlackSettingsUnavailable = "Messaging settings are temporarily unavailable.";
inline constexpr std::string_view kSlackFilesReadNeeded =
    "Slack file access requires files:read permission. Update the Slack connection and send the file again.";

// What the identity check learnt of the app's files:read scope.
enum class SlackFilesRead : std::uint8_t { lacking, granted, unknown };

// Whether the running Slack app may read files, for the setup summary: one byte (0 unknown, also while no
// Slack adapter runs; 1 lacking; 2 granted) shared by the adapter, its transport and the summary.
class SlackFileAccess {
 public:
  void record(SlackFilesRead access);
  void forget() { state_.exchange(0); }
  // None while unknown.
  std::optional<bool> files_read() const;

 private:
  std::atomic<std::uint8_t> state_{0};
};

// The bot's identity as auth.test gave it.
struct SlackIdentity {
  std::string bot_token;
  std::string team_id;
  std::string bot_user_id;
  std::string account_name;  // workspace, " / ", bot user
};

// What the transport reaches besides Slack.
struct SlackTransportServices {
  std::shared_ptr<ChannelSettings> settings;
  // The app database; an error when it cannot be opened.
  std::function<Result<database::app::AppDatabase>()> database;
  std::shared_ptr<SlackFileAccess> file_access = std::make_shared<SlackFileAccess>();
  std::function<void(std::string)> log_line;
};

// A Slack `files` value read into attachments, with the last problem met.
struct SlackFiles {
  std::vector<chat::RemoteAttachment> attachments;
  std::optional<std::string> problem;
};
// Null (or absent) gives nothing; another value that is no array gives the invalid-metadata problem.
SlackFiles read_slack_files(const nlohmann::json& files);
// {"fileIds": [every attachment's id]} while one of them is still the nameless, typeless placeholder.
std::optional<nlohmann::json> pending_file_discovery(const std::vector<chat::RemoteAttachment>& attachments);

class SlackTransport final : public ChannelTransport {
 public:
  SlackTransport(SlackIdentity identity, HttpClient api_client, AttachmentClient attachment_client,
                 SlackFilesRead files_read, SlackTransportServices services);

  ChannelIdentity identity() override;
  MessageLimit message_limit() override;
  std::optional<std::string> next_wire_id() override;
  Task<InboundCheck> check_inbound(RemoteMessage message) override;
  Task<std::optional<std::string>> check_chat_authorization(std::string chat) override;
  Task<ChannelSendResult> send(OutboundChannelMessage message) override;
  Task<AttachmentFetch> fetch_attachment(RemoteMessage message, chat::RemoteAttachment attachment,
                                         std::filesystem::path destination, CancelToken cancel) override;
  Task<AttachmentDiscovery> discover_attachments(RemoteMessage message, CancelToken cancel) override;
  Task<DeliveryConfirmation> confirm_delivery(DeliveryConfirmationQuery query) override;

  const std::string& team_id() const { return identity_.team_id; }
  const std::string& account_id() const { return account_id_; }

 private:
  // The `file` object of files.info, or why it cannot be had.
  Task<std::expected<nlohmann::json, AttachmentFetchFailure>> file_info(std::string file_id, CancelToken stop);
  Task<void> record_files_read_lacking();
  std::string method_url(std::string_view method) const;

  // Constant after construction; the clients are safe for concurrent use.
  const SlackIdentity identity_;
  const std::string account_id_;
  const HttpClient api_client_;
  const AttachmentClient attachment_client_;
  const SlackFilesRead files_read_;
  const SlackTransportServices services_;
};

}  // namespace tavrin::channels
