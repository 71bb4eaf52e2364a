// The HTML worker's body: runs inside the executable's HTML worker mode, reads the page from standard
// input and writes its Markdown to standard output. The mode's frame (thread, exit status) is the app's.
#pragma once

#include <cstdint>
#include <optional>

namespace tavrin::web {

inline constexpr uint64_t kHtmlWorkerMaxInputBytes = 8'388'608;

// Exit statuses: 67 input too large, 70 input or output failed, 65 conversion failed, nothing on success.
std::optional<int> html_worker_main();

}  // namespace tavrin::web
