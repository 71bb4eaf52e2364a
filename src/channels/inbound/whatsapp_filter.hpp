// What an inbound WhatsApp message offers the assistant: its text, at most one attachment with the
// media source the download needs, its album, or a refusal the sender is told about. The message
// arrives as the client's message structure in JSON (byte strings as base64 text); the filter is pure.
//
//   if (auto content = filter_whatsapp_message(message_json, message_id)) admit(*content);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/inbound/media_group.hpp"
#include "chat/channel_attachments.hpp"

namespace tavrin::channels::inbound {

struct WhatsAppInboundContent {
  std::string text;
  std::vector<chat::RemoteAttachment> attachments;
  std::optional<MediaGroup> media_group;
  std::optional<std::string> refusal;
  std::optional<int32_t> album_position;
};

// Diagnostics of the filter go through `info` (the application log when empty).
std::optional<WhatsAppInboundContent> filter_whatsapp_message(const nlohmann::json& message, std::string_view message_id,
                                                              const std::function<void(std::string_view)>& info = {});

// The plain text, else the caption of the image, video or document, looking through single-child wrappers.
std::string whatsapp_message_text(const nlohmann::json& message);

// The source record of one media part ("image", "video", "audio" or "document"), or the refusal text.
std::variant<nlohmann::ordered_json, std::string> whatsapp_media_source(const nlohmann::json& part,
                                                                        std::string_view media_type);
bool whatsapp_media_source_valid(std::string_view direct_path, std::size_t media_key, std::size_t file_sha256,
                                 std::size_t file_enc_sha256, std::string_view media_type);

}  // namespace tavrin::channels::inbound
