// An Office document from a chat through the Office worker: the zip read with libarchive, entry count,
// entry sizes and the XML total held to their caps, each text part's markup dropped. The first byte
// picks the kind (Word, PowerPoint, Excel). The result is UTF-8 text within the text budget or one of the
// worker's exit statuses; the markup reader alone keeps UTF-8 UTF-8.
#include <array>
#include <variant>

#include "chat/attachment_policy.hpp"
#include "chat/attachment_workers.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_target.hpp"

namespace chat = tavrin::chat;

TAVRIN_FUZZ_TARGET(office) {
  if (size == 0) return 0;
  static constexpr std::array<std::string_view, 3> kParts = {"word/document.xml", "ppt/slides/",
                                                             "xl/sharedStrings.xml"};
  const std::string_view part = kParts[data[0] % kParts.size()];
  const std::string_view content = tavrin::fuzz::as_text(data + 1, size - 1);

  const auto text = chat::extract_office_xml_text(content, part);
  if (const auto* document = std::get_if<std::string>(&text)) {
    FUZZ_CHECK(document->size() <= chat::builtin_attachment_policy().max_text_bytes);
    FUZZ_CHECK(tavrin::is_valid_utf8(*document));
  } else {
    const int status = std::get<int>(text);
    FUZZ_CHECK(status == 65 || status == 67 || status == 71 || status == 72 || status == 73);
  }

  if (tavrin::is_valid_utf8(content)) FUZZ_CHECK(tavrin::is_valid_utf8(chat::office_xml_to_text(content)));
  return 0;
}
