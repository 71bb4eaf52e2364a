// An inbound messaging-channel message in the one form every adapter hands to the conversation store,
// and its stored JSON form (snake-case keys in a fixed order, absent members null), which attachment
// rows and pending discoveries keep and must read back unchanged across versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/inbound/media_group.hpp"
#include "chat/channel_attachments.hpp"
#include "core/error.hpp"

namespace tavrin::channels {

struct RemoteMessage {
  std::string conversation_key{};
  std::string display_name{};
  std::string sender_id{};
  std::string source_message_id{};
  std::int64_t source_timestamp = 0;  // 0 or less: unknown
  std::string text{};
  bool is_self_chat = false;
  std::vector<std::string> verified_aliases{};
  std::optional<nlohmann::json> source_metadata{};
  std::optional<std::string> legacy_thread_id{};
  std::vector<chat::RemoteAttachment> attachments{};
  std::optional<MediaGroup> media_group{};
  std::optional<nlohmann::json> discovery_pending{};  // present while the attachment list is still to be found
  std::optional<std::string> refusal{};               // a reason the adapter already gives
};

nlohmann::ordered_json remote_message_json(const RemoteMessage& message);
// From a parsed value or from JSON text (an object, or the fourteen values as an array).
[[nodiscard]] Result<RemoteMessage> read_remote_message_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<RemoteMessage> read_remote_message_json(std::string_view text);
[[nodiscard]] inline Result<RemoteMessage> read_remote_message_json(const std::string& text) {
  return read_remote_message_json(std::string_view(text));
}
[[nodiscard]] inline Result<RemoteMessage> read_remote_message_json(const char* text) {
  return read_remote_message_json(std::string_view(text));
}
// Compact text; a text member that is not UTF-8 cannot be written and fails.
[[nodiscard]] Result<std::string> remote_message_text(const RemoteMessage& message);

// The source document of an attachment row: the message with its file list emptied, and this file's
// reference.
[[nodiscard]] Result<std::string> attachment_source_document(const RemoteMessage& message,
                                                             const chat::RemoteAttachment& attachment);
struct AttachmentSource {
  RemoteMessage message;
  chat::RemoteAttachment attachment;
};
[[nodiscard]] Result<AttachmentSource> parse_attachment_source(std::string_view text);

}  // namespace tavrin::channels
