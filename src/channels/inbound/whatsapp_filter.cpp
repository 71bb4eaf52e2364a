#include "channels/inbound/whatsapp_filter.hpp"

#include <array>
#include <limits>

#include "core/log.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"

namespace tavrin::channels::inbound {
namespace {

constexpr std::string_view kSupplemental = "[whatsapp] ignored a supplemental paired-media rendition";
constexpr std::array<const char*, 7> kWrappers = {"associatedChildMessage", "deviceSentMessage", "ephemeralMessage",
                                                  "viewOnceMessage",        "viewOnceMessageV2", "viewOnceMessageV2Extension",
                                                  "documentWithCaptionMessage"};
constexpr std::array<const char*, 4> kMediaParts = {"imageMessage", "documentMessage", "audioMessage", "videoMessage"};

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

int64_t number_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (!value) return 0;
  if (value->is_number()) return value->get<int64_t>();
  if (value->is_string()) {
    try {
      return std::stoll(value->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

bool flag_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

// The inner message of a wrapper kind ({"message": ...}).
const nlohmann::json* inner_of(const nlohmann::json& level, const char* wrapper) {
  const nlohmann::json* wrap = member(level, wrapper);
  if (!wrap) return nullptr;
  const nlohmann::json* inner = member(*wrap, "message");
  return inner && inner->is_object() ? inner : nullptr;
}

bool has_expiry(const nlohmann::json& level) {
  for (const char* part : {"extendedTextMessage", "imageMessage", "videoMessage", "audioMessage", "documentMessage"}) {
    const nlohmann::json* p = member(level, part);
    if (!p) continue;
    const nlohmann::json* context = member(*p, "contextInfo");
    if (context && number_member(*context, "expiration") != 0) return true;
  }
  return false;
}

bool is_disappearing(const nlohmann::json& level) {
  const nlohmann::json* current = &level;
  for (int depth = 0; current && depth < 16; ++depth) {
    if (member(*current, "ephemeralMessage") || has_expiry(*current)) return true;
    current = inner_of(*current, "deviceSentMessage");
  }
  return false;
}

bool is_view_once(const nlohmann::json& level) {
  for (const char* wrapper : {"viewOnceMessage", "viewOnceMessageV2", "viewOnceMessageV2Extension"}) {
    if (member(level, wrapper)) return true;
  }
  for (const char* part : kMediaParts) {
    const nlohmann::json* p = member(level, part);
    if (p && flag_member(*p, "viewOnce")) return true;
  }
  return false;
}

bool supplemental_rendition(const nlohmann::json& level) {
  for (const char* part : {"imageMessage", "videoMessage"}) {
    const nlohmann::json* p = member(level, part);
    if (!p) continue;
    const nlohmann::json* context = member(*p, "contextInfo");
    int64_t paired = context ? number_member(*context, "pairedMediaType") : 0;
    if (paired == 2 || paired == 4 || paired == 6 || paired == 8) return true;
  }
  return false;
}

struct Association {
  int64_t type = 0;
  std::string parent_id;
  std::optional<int32_t> index;
};

std::optional<Association> association_of(const nlohmann::json& level) {
  const nlohmann::json* context = member(level, "messageContextInfo");
  const nlohmann::json* association = context ? member(*context, "messageAssociation") : nullptr;
  if (!association) return std::nullopt;
  Association out;
  out.type = number_member(*association, "associationType");
  if (const nlohmann::json* parent = member(*association, "parentMessageKey")) out.parent_id = text_member(*parent, "id");
  if (member(*association, "messageIndex")) out.index = static_cast<int32_t>(number_member(*association, "messageIndex"));
  return out;
}

Result<Bytes> bytes_member(const nlohmann::json& part, const char* key) {
  const nlohmann::json* value = member(part, key);
  if (!value) return Bytes{};
  if (value->is_string()) return base64_decode(value->get<std::string>());
  if (value->is_array()) {
    Bytes out;
    for (const auto& b : *value) {
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return fail("not a byte");
      out.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
    }
    return out;
  }
  return fail("not bytes");
}

nlohmann::ordered_json byte_array(const Bytes& bytes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (uint8_t b : bytes) out.push_back(static_cast<unsigned>(b));
  return out;
}

void log_info(const std::function<void(std::string_view)>& info, std::string_view line) {
  if (info) {
    info(line);
  } else {
    log_line(LogLevel::info, "channels::inbound::whatsapp: ", line);
  }
}

WhatsAppInboundContent refusal_only(std::string text) {
  WhatsAppInboundContent content;
  content.refusal = std::move(text);
  return content;
}

}  // namespace

bool whatsapp_media_source_valid(std::string_view direct_path, std::size_t media_key, std::size_t file_sha256,
                                 std::size_t file_enc_sha256, std::string_view media_type) {
  if (direct_path.empty() || direct_path.front() != '/') return false;
  if (direct_path != "/" && (direct_path.starts_with("//") || direct_path.size() > 8192)) return false;
  if (direct_path.find_first_of("#\\") != std::string_view::npos) return false;
  if (media_key != 32 || file_sha256 != 32 || file_enc_sha256 != 32) return false;
  return media_type == "document" || media_type == "image" || media_type == "audio" || media_type == "video";
}

std::variant<nlohmann::ordered_json, std::string> whatsapp_media_source(const nlohmann::json& part,
                                                                        std::string_view media_type) {
  constexpr const char* kIncomplete = "WhatsApp supplied incomplete attachment metadata. Send the file again.";
  const std::string direct_path = text_member(part, "directPath");
  auto media_key = bytes_member(part, "mediaKey");
  auto file_sha = bytes_member(part, "fileSha256");
  auto enc_sha = bytes_member(part, "fileEncSha256");
  if (!media_key || !file_sha || !enc_sha) return std::string(kIncomplete);
  if (!whatsapp_media_source_valid(direct_path, media_key->size(), file_sha->size(), enc_sha->size(), media_type)) {
    return std::string(kIncomplete);
  }
  try {
    nlohmann::ordered_json source;
    source["directPath"] = direct_path;
    source["mediaKey"] = byte_array(*media_key);
    source["fileSha256"] = byte_array(*file_sha);
    source["fileEncSha256"] = byte_array(*enc_sha);
    source["fileLength"] = member(part, "fileLength") ? nlohmann::ordered_json(number_member(part, "fileLength"))
                                                      : nlohmann::ordered_json(nullptr);
    source["mediaType"] = std::string(media_type);
    return source;
  } catch (...) {
    return std::string("Could not read WhatsApp attachment metadata.");
  }
}

std::string whatsapp_message_text(const nlohmann::json& message) {
  const nlohmann::json* level = &message;
  for (int depth = 0; level && depth < 16; ++depth) {
    if (std::string text = text_member(*level, "conversation"); !text.empty()) return text;
    if (const nlohmann::json* ext = member(*level, "extendedTextMessage")) {
      if (std::string text = text_member(*ext, "text"); !text.empty()) return text;
    }
    for (const char* part : {"imageMessage", "videoMessage", "documentMessage"}) {
      const nlohmann::json* p = member(*level, part);
      if (p) {
        if (std::string caption = text_member(*p, "caption"); !caption.empty()) return caption;
      }
    }
    const nlohmann::json* next = nullptr;
    for (const char* wrapper : kWrappers) {
      if ((next = inner_of(*level, wrapper))) break;
    }
    level = next;
  }
  return {};
}

std::optional<WhatsAppInboundContent> filter_whatsapp_message(const nlohmann::json& message, std::string_view message_id,
                                                              const std::function<void(std::string_view)>& info) {
  const nlohmann::json* level = &message;
  bool view_once = false;
  bool disappearing = false;
  std::optional<Association> album_member;
  for (int depth = 0;; ++depth) {
    if (supplemental_rendition(*level)) {
      log_info(info, kSupplemental);
      return std::nullopt;
    }
    view_once = view_once || is_view_once(*level);
    disappearing = disappearing || is_disappearing(*level);
    if (auto association = association_of(*level)) {
      const int64_t type = association->type;
      if ((type == 5 || type == 10 || type == 12 || type == 19) && !association->parent_id.empty()) {
        log_info(info, kSupplemental);
        return std::nullopt;
      }
      if (type == 1) album_member = association;
    }
    const nlohmann::json* next = nullptr;
    for (const char* wrapper : kWrappers) {
      if ((next = inner_of(*level, wrapper))) break;
    }
    if (!next) break;
    if (depth == 15) {
      return refusal_only("WhatsApp supplied unsupported message nesting. Send the attachment again.");
    }
    level = next;
  }
  if (view_once) {
    return refusal_only("View-once attachments are not supported. Send a regular attachment if you want Tavrin to read it.");
  }
  if (disappearing) {
    return refusal_only(
        "Disappearing messages are not supported yet because Tavrin cannot honor their expiry. Send the request in a "
        "chat with disappearing messages off.");
  }

  WhatsAppInboundContent content;
  if (const nlohmann::json* album = member(*level, "albumMessage")) {
    uint64_t count = static_cast<uint64_t>(std::max<int64_t>(0, number_member(*album, "expectedImageCount"))) +
                     static_cast<uint64_t>(std::max<int64_t>(0, number_member(*album, "expectedVideoCount")));
    content.media_group = MediaGroup{std::string(message_id),
                                     static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()))};
  } else if (album_member && !album_member->parent_id.empty()) {
    content.media_group = MediaGroup{album_member->parent_id, std::nullopt};
  }
  content.text = std::string(trim_unicode_space(whatsapp_message_text(*level)));
  if (album_member) content.album_position = album_member->index;

  struct PartKind {
    const char* key;
    const char* media_type;
  };
  for (PartKind kind : {PartKind{"imageMessage", "image"}, PartKind{"documentMessage", "document"},
                        PartKind{"audioMessage", "audio"}, PartKind{"videoMessage", "video"}}) {
    const nlohmann::json* part = member(*level, kind.key);
    if (!part || !part->is_object()) continue;
    auto source = whatsapp_media_source(*part, kind.media_type);
    if (auto* refusal = std::get_if<std::string>(&source)) {
      content.refusal = *refusal;
      break;
    }
    chat::RemoteAttachment attachment;
    attachment.provider_file_id = std::string(message_id);
    const std::string_view media = kind.media_type;
    if (media == "image") {
      attachment.kind = chat::AttachmentKind::image;
      attachment.filename = "photo.jpg";
    } else if (media == "document") {
      attachment.kind = chat::AttachmentKind::document;
      attachment.filename = text_member(*part, "fileName");
      if (attachment.filename.empty()) attachment.filename = "attachment";
    } else if (media == "audio") {
      attachment.kind = flag_member(*part, "ptt") ? chat::AttachmentKind::voice : chat::AttachmentKind::audio;
      attachment.filename = "audio";
    } else {
      attachment.kind = flag_member(*part, "gifPlayback") ? chat::AttachmentKind::animation : chat::AttachmentKind::unsupported;
      attachment.filename = "video.mp4";
    }
    if (std::string mime = text_member(*part, "mimetype"); !mime.empty()) attachment.mime_type = mime;
    if (member(*part, "fileLength")) attachment.declared_size = static_cast<uint64_t>(number_member(*part, "fileLength"));
    attachment.source = std::get<nlohmann::ordered_json>(std::move(source));
    content.attachments.push_back(std::move(attachment));
    break;
  }
  if (content.text.empty() && content.attachments.empty() && !content.media_group && !content.refusal) return std::nullopt;
  return content;
}

}  // namespace tavrin::channels::inbound
