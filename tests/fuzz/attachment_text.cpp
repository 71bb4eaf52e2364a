// What a chat's attachments bring as text: a text file's bytes (UTF-16 with its mark or UTF-8) and the
// attachment records a messaging channel hands over. The first byte picks the reader. Decoded text is
// UTF-8 with no control characters but tab, line feed and carriage return.
#include "chat/attachment_preparation.hpp"
#include "chat/channel_attachments.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_target.hpp"

namespace chat = tavrin::chat;

TAVRIN_FUZZ_TARGET(attachment_text) {
  if (size == 0) return 0;
  const std::string_view bytes = tavrin::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      if (auto text = chat::decode_attachment_text(bytes)) {
        FUZZ_CHECK(tavrin::is_valid_utf8(*text));
        for (const char c : *text) {
          const auto byte = static_cast<unsigned char>(c);
          FUZZ_CHECK(byte >= 0x20 || c == '\t' || c == '\n' || c == '\r');
          FUZZ_CHECK(byte != 0x7F);
        }
      }
      break;
    }
    case 1: {
      if (auto remote = chat::parse_remote_attachment(bytes)) (void)remote->source.dump();
      break;
    }
    default: {
      (void)chat::parse_channel_attachment(bytes);
      break;
    }
  }
  return 0;
}
