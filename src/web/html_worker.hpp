// The HTML worker's body: runs inside the executable's HTML worker mode, reads the page from standard
// input and writes its Markdown to standard output. The mode's frame (thread, exit status) is the app's.
#pragma once

#include <cstdint>
#include <optional>

namespace tavrin::web {

inline constexpr uint64_t kHtmlWorkerMaxInputBytes = 8'388'608;
inline constexpr uint64_t kHtmlWorkerMaxOutputBytes = 8'388'608;

// Exit statuses: 65 conversion failed, 66 too many nodes or too deep, 67 input too large, 68 Markdown too
// large, 70 input or output failed; nothing (0) on success.
std::optional<int> run_html_extraction_worker();

}  // namespace tavrin::web
