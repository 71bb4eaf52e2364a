// Bodies of the Office and media worker modes: each runs inside the executable's worker mode, reads the
// attachment from standard input and writes its result to standard output. The modes' frame (thread,
// exit status) is the app's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::chat {

inline constexpr uint64_t kOfficeWorkerMaxInputBytes = 26'214'400;
inline constexpr uint64_t kMediaWorkerMaxOutputBytes = 16'777'216;
inline constexpr uint64_t kOfficeMaxEntries = 4096;
inline constexpr uint64_t kOfficeMaxEntryBytes = 2'097'152;
inline constexpr uint64_t kOfficeMaxTotalXmlBytes = 33'554'432;

// The text of one XML part: markup dropped (a space where it breaks words), the five named
// references decoded, every other reference a space.
std::string office_xml_to_text(std::string_view xml);

// The text of the XML parts whose names start with `part` and end in ".xml", in central-directory
// order, each collapsed to single spaces and separated by blank lines, cut to the text budget; or the
// exit status: 65 unreadable or encrypted, 67 input too large, 71 too many entries, 72 an entry over
// 2 MiB, 73 more than 32 MiB of XML.
std::variant<std::string, int> extract_office_xml_text(std::string_view content, std::string_view part);

// `entry` names the archive part that holds the text ("word/document.xml", "ppt/slides/",
// "xl/sharedStrings.xml"). Exit statuses: those above, 70 input or output failed, nothing on success.
std::optional<int> office_worker_main(const std::string& entry);

// `extension` is the attachment's canonical extension. Exit statuses: 65/66/67/70 for the failures of
// the conversion, nothing on success.
std::optional<int> media_worker_main(const std::string& extension);

}  // namespace tavrin::chat
