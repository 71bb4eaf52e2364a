// Bodies of the Office and media worker modes: each runs inside the executable's worker mode, reads the
// attachment from standard input and writes its result to standard output. The modes' frame (thread,
// exit status) is the app's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::chat {

inline constexpr uint64_t kOfficeWorkerMaxInputBytes = 26'214'400;
inline constexpr uint64_t kMediaWorkerMaxOutputBytes = 16'777'216;

// `entry` names the archive part that holds the text ("word/document.xml", "ppt/slides/",
// "xl/sharedStrings.xml"). Exit statuses: 67 input too large, 70 input or output failed, 65/67/71/72/73
// extraction failures, nothing on success.
std::optional<int> office_worker_main(const std::string& entry);

// `extension` is the attachment's file extension. Exit statuses: 67 input or result too large, 70 input
// or output failed, a preparation failure's status; 64 on success, which the mode turns into 0.
std::optional<int> media_worker_main(const std::string& extension);

}  // namespace tavrin::chat
