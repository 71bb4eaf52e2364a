// Inbound WhatsApp messages reduced to text, one attachment with its media source, an album, or a refusal.
#include "channels/inbound/whatsapp_filter.hpp"

#include <gtest/gtest.h>

#include "chat/channel_attachments.hpp"
#include "core/encoding.hpp"

namespace tavrin::channels::inbound {
namespace {

using nlohmann::json;

std::string b64(std::size_t n) { return base64_encode(Bytes(n, 7)); }

json media(json extra = json::object()) {
  json part = {{"directPath", "/v/t62/abc"}, {"mediaKey", b64(32)}, {"fileSha256", b64(32)},
               {"fileEncSha256", b64(32)}, {"fileLength", "1234"}, {"mimetype", "image/jpeg"}};
  part.update(extra);
  return part;
}

json wrap(json message, int times) {
  for (int i = 0; i < times; ++i) message = {{"deviceSentMessage", {{"message", message}}}};
  return message;
}

constexpr const char* kViewOnce =
    "View-once attachments are not supported. Send a regular attachment if you want Tavrin to read it.";
constexpr const char* kDisappearing =
    "Disappearing messages are not supported yet because Tavrin cannot honor their expiry. Send the request in a "
    "chat with disappearing messages off.";
constexpr const char* kIncomplete = "WhatsApp supplied incomplete attachment metadata. Send the file again.";

TEST(WhatsAppFilter, MessagesReduceToTextOneAttachmentOrARefusal) {
  struct Case {
    const char* name;
    json message;
    bool kept;
    std::string text = {};
    std::optional<std::string> refusal = {};
    std::optional<chat::AttachmentKind> kind = {};
    std::string filename = {};
  };
  const Case cases[] = {
      {"plain text", {{"conversation", "  hi there \n"}}, true, "hi there"},
      {"a captioned photo", {{"imageMessage", media({{"caption", "look"}})}}, true, "look", {}, chat::AttachmentKind::image, "photo.jpg"},
      {"a photo alone", {{"imageMessage", media()}}, true, "", {}, chat::AttachmentKind::image, "photo.jpg"},
      {"a GIF", {{"videoMessage", media({{"gifPlayback", true}})}}, true, "", {}, chat::AttachmentKind::animation, "video.mp4"},
      {"a video", {{"videoMessage", media()}}, true, "", {}, chat::AttachmentKind::unsupported, "video.mp4"},
      {"a voice note", {{"audioMessage", media({{"ptt", true}})}}, true, "", {}, chat::AttachmentKind::voice, "audio"},
      {"music", {{"audioMessage", media()}}, true, "", {}, chat::AttachmentKind::audio, "audio"},
      {"a named document", {{"documentMessage", media({{"fileName", "report.pdf"}})}}, true, "", {}, chat::AttachmentKind::document, "report.pdf"},
      {"an unnamed document in its caption wrapper",
       {{"documentWithCaptionMessage", {{"message", {{"documentMessage", media({{"caption", "c"}})}}}}}}, true, "c", {},
       chat::AttachmentKind::document, "attachment"},
      {"a view-once photo in a disappearing chat",
       {{"ephemeralMessage", {{"message", {{"viewOnceMessageV2", {{"message", {{"imageMessage", media()}}}}}}}}}}, true, "",
       kViewOnce},
      {"text with an expiry", {{"extendedTextMessage", {{"text", "x"}, {"contextInfo", {{"expiration", 86400}}}}}}, true, "",
       kDisappearing},
      {"a path starting //", {{"imageMessage", media({{"directPath", "//evil"}, {"caption", "still"}})}}, true, "still", kIncomplete},
      {"a path with #", {{"imageMessage", media({{"directPath", "/a#b"}})}}, true, "", kIncomplete},
      {"a 31-byte media key", {{"imageMessage", media({{"mediaKey", b64(31)}})}}, true, "", kIncomplete},
      {"an HD second upload", {{"imageMessage", media({{"contextInfo", {{"pairedMediaType", 2}}}})}}, false},
      {"an associated rendition",
       {{"conversation", "x"}, {"messageContextInfo", {{"messageAssociation", {{"associationType", 10}, {"parentMessageKey", {{"id", "P"}}}}}}}},
       false},
      {"a reaction", {{"reactionMessage", {{"text", "+"}}}}, false},
      {"a sticker", {{"stickerMessage", media()}}, false},
      {"16 levels", wrap({{"conversation", "deep"}}, 15), true, "deep"},
      {"17 levels", wrap({{"conversation", "deep"}}, 16), true, "",
       "WhatsApp supplied unsupported message nesting. Send the attachment again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> info;
    auto content = filter_whatsapp_message(c.message, "MSG1", [&](std::string_view line) { info.emplace_back(line); });
    ASSERT_EQ(content.has_value(), c.kept);
    if (!c.kept) continue;
    EXPECT_EQ(content->text, c.text);
    EXPECT_EQ(content->refusal, c.refusal);
    ASSERT_EQ(content->attachments.size(), c.kind ? 1u : 0u);
    if (!c.kind) continue;
    const auto& attachment = content->attachments[0];
    EXPECT_EQ(attachment.kind, *c.kind);
    EXPECT_EQ(attachment.filename, c.filename);
    EXPECT_EQ(attachment.provider_file_id, "MSG1");
    EXPECT_EQ(attachment.declared_size, 1234u);
    EXPECT_EQ(attachment.source["mediaKey"].size(), 32u);
    EXPECT_EQ(attachment.source["fileLength"], 1234);
    // The stored record keeps the source's members in the order the download reads them listed in.
    const nlohmann::ordered_json stored = chat::remote_attachment_json(attachment);
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored["source"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"directPath", "mediaKey", "fileSha256", "fileEncSha256", "fileLength",
                                              "mediaType"}));
  }
}

TEST(WhatsAppFilter, AlbumsGroupUnderTheAnnouncement) {
  auto announcement = filter_whatsapp_message({{"albumMessage", {{"expectedImageCount", 3}, {"expectedVideoCount", 2}}}}, "ALB");
  ASSERT_TRUE(announcement && announcement->media_group);
  EXPECT_EQ(*announcement->media_group, (MediaGroup{"ALB", 5}));

  json member = {{"imageMessage", media()},
                 {"messageContextInfo",
                  {{"messageAssociation", {{"associationType", 1}, {"parentMessageKey", {{"id", "ALB"}}}, {"messageIndex", 2}}}}}};
  auto photo = filter_whatsapp_message(member, "P2");
  ASSERT_TRUE(photo && photo->media_group);
  EXPECT_EQ(*photo->media_group, (MediaGroup{"ALB", std::nullopt}));
  EXPECT_EQ(photo->album_position, 2);
  EXPECT_EQ(photo->attachments.size(), 1u);
}

}  // namespace
}  // namespace tavrin::channels::inbound
